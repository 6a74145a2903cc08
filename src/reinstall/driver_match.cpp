/*
 * Refuses step 6, driver matching, every time: logs a warning and returns a failed outcome.
 */
#include "reinstall/driver_match.h"

#include "log.h"

namespace quillfen::reinstall::driver_match {

StepOutcome match_drivers() {
  log::warn(kTarget, "[reinstall] step 6: driver match refused — requires real PE environment");
  return {false, "驱动匹配需在 PE 环境内执行，自动 PE 流程尚未上线，请走人工服务通道"};
}

}  // namespace quillfen::reinstall::driver_match

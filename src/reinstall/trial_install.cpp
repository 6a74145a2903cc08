#include "reinstall/trial_install.h"

#include "log.h"

namespace quillfen::reinstall::trial_install {

StepOutcome run_trial_install() {
  log::warn(kTarget, "[reinstall] step 5.5: trial install refused — requires real PE environment");
  return {false, "试装预览需在 PE 环境内执行，自动 PE 流程尚未上线，请走人工服务通道"};
}

}  // namespace quillfen::reinstall::trial_install

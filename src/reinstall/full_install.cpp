/*
 * Refuses the steps that need the pre-installation environment or a finished install: each writes
 * a warning log and returns a failed StepOutcome carrying a message for the user.
 */
#include "reinstall/full_install.h"

#include "log.h"

namespace quillfen::reinstall::full_install {

StepOutcome pe_refusal(ReinstallStep step) {
  switch (step) {
    case ReinstallStep::Step8_ImageInstall:
      log::warn(kTarget, "[reinstall] step 8: install refused — requires real PE environment");
      break;
    case ReinstallStep::Step10_FirstBoot:
      log::warn(kTarget, "[reinstall] step 10: first boot refused — requires real PE environment");
      break;
    case ReinstallStep::Step11_ClientRestore:
      log::warn(kTarget, "[reinstall] step 11: client restore refused — requires real PE environment");
      break;
    // Steps without a line of their own are logged by the name step_name gives them.
    default:
      log::warn(kTarget, "[reinstall] {} refused — requires real PE environment", step_name(step));
      break;
  }
  // Every step gets this same refusal text, whichever line was logged above.
  return {false, "该步骤需在 PE 环境内执行，自动 PE 流程尚未上线，请走人工服务通道"};
}

StepOutcome verify_complete() {
  log::warn(kTarget, "[reinstall] step 12: verify refused — no real install happened");
  return {false, "无法验证：自动安装未执行（需人工接管完成后由工程师确认）"};
}

}  // namespace quillfen::reinstall::full_install

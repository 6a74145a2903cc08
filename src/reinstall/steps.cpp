#include "reinstall/steps.h"

#include <fmt/format.h>

#include "log.h"
#include "reinstall/backup.h"
#include "reinstall/driver_match.h"
#include "reinstall/full_install.h"
#include "reinstall/image_download.h"
#include "reinstall/oem_reactivate.h"
#include "reinstall/pe_boot.h"
#include "reinstall/rollback.h"
#include "reinstall/trial_install.h"

namespace quillfen::reinstall {

namespace {

StepOutcome confirm_backup() {
  log::info(backup::kTarget, "[reinstall] step 2: backup confirm");
  return {true, fmt::format("将备份 {} 个 L1 目录，请勾选 L2 目录", backup::list_l1_folders().size())};
}

StepOutcome back_up_data(ReinstallContext& context) {
  log::info(backup::kTarget, "[reinstall] step 3: data backup (real copy)");
  auto done = backup::run_data_backup(context.hardware_id);
  if (!done) return {false, std::move(done.error())};
  context.backup_id = std::move(done->backup_id);
  return {true, std::move(done->message)};
}

StepOutcome download_image(const ReinstallContext& context) {
  log::info(image_download::kTarget, "[reinstall] step 7: image download for {}", context.target_os);
  auto downloaded = image_download::download_image(context.hardware_id, context.target_os);
  if (!downloaded) return {false, std::move(downloaded.error())};
  return {true, std::move(*downloaded)};
}

}  // namespace

StepOutcome run_reinstall_step(ReinstallContext& context) {
  switch (context.current_step) {
    case ReinstallStep::Step1_PreCheck: return pe_boot::pre_check(context.target_os);
    case ReinstallStep::Step2_BackupConfirm: return confirm_backup();
    case ReinstallStep::Step3_DataBackup: return back_up_data(context);
    case ReinstallStep::Step4_PEDownload: return pe_boot::download_pe();
    case ReinstallStep::Step4_5_RollbackPoint: return rollback::create_rollback_point(context);
    case ReinstallStep::Step5_PEBoot: return pe_boot::boot_pe();
    case ReinstallStep::Step5_5_TrialInstall: return trial_install::run_trial_install();
    case ReinstallStep::Step6_DriverMatch: return driver_match::match_drivers();
    case ReinstallStep::Step7_ImageDownload: return download_image(context);
    case ReinstallStep::Step8_ImageInstall:
    case ReinstallStep::Step10_FirstBoot:
    case ReinstallStep::Step11_ClientRestore: return full_install::pe_refusal(context.current_step);
    case ReinstallStep::Step9_OEMActivate: return oem_reactivate::activate_oem();
    case ReinstallStep::Step12_VerifyComplete: return full_install::verify_complete();
    case ReinstallStep::Step12_5_AutoRefundOnFail: return oem_reactivate::auto_refund_on_fail(context);
  }
  return {false, fmt::format("未知的重装步骤 {}", static_cast<int>(context.current_step))};
}

}  // namespace quillfen::reinstall

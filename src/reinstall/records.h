#pragma once

// The reinstall task as stored in reinstall_state.json, pushed to the page as `reinstall-progress` and
// answered by the reinstall commands.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace quillfen::reinstall {

// In the order of the procedure; the names are the stored form.
enum class ReinstallStep {
  Step1_PreCheck,
  Step2_BackupConfirm,
  Step3_DataBackup,
  Step4_PEDownload,
  Step4_5_RollbackPoint,
  Step5_PEBoot,
  Step5_5_TrialInstall,
  Step6_DriverMatch,
  Step7_ImageDownload,
  Step8_ImageInstall,
  Step9_OEMActivate,
  Step10_FirstBoot,
  Step11_ClientRestore,
  Step12_VerifyComplete,
  Step12_5_AutoRefundOnFail,
};

constexpr std::array<std::string_view, 15> json_enum_names(const ReinstallStep*) {
  return {"Step1_PreCheck",      "Step2_BackupConfirm", "Step3_DataBackup",      "Step4_PEDownload",
          "Step4_5_RollbackPoint", "Step5_PEBoot",      "Step5_5_TrialInstall",  "Step6_DriverMatch",
          "Step7_ImageDownload", "Step8_ImageInstall",  "Step9_OEMActivate",     "Step10_FirstBoot",
          "Step11_ClientRestore", "Step12_VerifyComplete", "Step12_5_AutoRefundOnFail"};
}

// The step's name as stored and logged, such as "Step3_DataBackup".
constexpr std::string_view step_name(ReinstallStep step) {
  return json_enum_names(static_cast<const ReinstallStep*>(nullptr))[static_cast<std::size_t>(step)];
}

// The step's number; half steps carry ten times theirs (4.5 is 45).
constexpr int step_code(ReinstallStep step) {
  constexpr std::array<int, 15> codes = {1, 2, 3, 4, 45, 5, 55, 6, 7, 8, 9, 10, 11, 12, 125};
  return codes[static_cast<std::size_t>(step)];
}

enum class ReinstallStatus { running, waiting_manual, failed, aborted, completed };

constexpr std::array<std::string_view, 5> json_enum_names(const ReinstallStatus*) {
  return {"running", "waiting_manual", "failed", "aborted", "completed"};
}

// `running` and `waiting_manual` are unfinished; the others are finished.
constexpr bool is_unfinished(ReinstallStatus status) {
  return status == ReinstallStatus::running || status == ReinstallStatus::waiting_manual;
}

// The supported target systems, in the order messages list them.
inline constexpr std::array<std::string_view, 2> kSupportedTargets = {"win10_ltsc_2021", "win11_22h2"};

struct ReinstallContext {
  std::string hardware_id;
  std::string target_os;
  std::uint8_t trial_count = 0;
  ReinstallStep current_step = ReinstallStep::Step1_PreCheck;
  std::optional<std::string> backup_id;
  std::optional<std::string> rollback_id;
  std::optional<std::string> payment_id;
  std::int64_t started_at = 0;
};

constexpr auto json_record(const ReinstallContext*) {
  return json::record<ReinstallContext>(
      "ReinstallContext", json::required("hardware_id", &ReinstallContext::hardware_id),
      json::required("target_os", &ReinstallContext::target_os),
      json::required("trial_count", &ReinstallContext::trial_count),
      json::required("current_step", &ReinstallContext::current_step),
      json::optional("backup_id", &ReinstallContext::backup_id),
      json::optional("rollback_id", &ReinstallContext::rollback_id),
      json::optional("payment_id", &ReinstallContext::payment_id),
      json::required("started_at", &ReinstallContext::started_at));
}

struct StepRecord {
  ReinstallStep step = ReinstallStep::Step1_PreCheck;
  bool success = false;
  std::string message;
  std::int64_t at = 0;
};

constexpr auto json_record(const StepRecord*) {
  return json::record<StepRecord>("StepRecord", json::required("step", &StepRecord::step),
                                  json::required("success", &StepRecord::success),
                                  json::required("message", &StepRecord::message), json::required("at", &StepRecord::at));
}

struct RefundRecord {
  std::string status;  // "completed" or "failed"
  std::string detail;
  std::int64_t at = 0;
};

constexpr auto json_record(const RefundRecord*) {
  return json::record<RefundRecord>("RefundRecord", json::required("status", &RefundRecord::status),
                                    json::required("detail", &RefundRecord::detail),
                                    json::required("at", &RefundRecord::at));
}

struct OrchestratorState {
  ReinstallContext ctx;
  ReinstallStatus status = ReinstallStatus::running;
  std::string message;
  std::vector<StepRecord> history;  // oldest first
  std::optional<RefundRecord> refund;
  std::optional<std::string> support_session_id;
  std::int64_t updated_at = 0;
};

constexpr auto json_record(const OrchestratorState*) {
  return json::record<OrchestratorState>(
      "OrchestratorState", json::required("ctx", &OrchestratorState::ctx),
      json::required("status", &OrchestratorState::status), json::required("message", &OrchestratorState::message),
      json::required("history", &OrchestratorState::history), json::optional("refund", &OrchestratorState::refund),
      json::optional("support_session_id", &OrchestratorState::support_session_id),
      json::required("updated_at", &OrchestratorState::updated_at));
}

// What one step did: whether it succeeded and its message for the user.
struct StepOutcome {
  bool success = false;
  std::string message;
};

}  // namespace quillfen::reinstall

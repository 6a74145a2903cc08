#pragma once

// Activating the new system with the machine's OEM licence (refused: it needs the finished new system),
// and the automatic refund of a reinstall that failed.

#include <string_view>

#include "reinstall/records.h"

namespace quillfen::reinstall::oem_reactivate {

inline constexpr std::string_view kTarget = "quillfen_client::reinstall::oem_reactivate";

inline constexpr std::string_view kAutoRefundReason = "重装流程失败自动退款";

StepOutcome activate_oem();

// Asks the service to refund the task's order. Blocking.
StepOutcome auto_refund_on_fail(const ReinstallContext& context);

}  // namespace quillfen::reinstall::oem_reactivate

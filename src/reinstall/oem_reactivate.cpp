/*
 * Refuses OEM activation. On a failed reinstall it asks the service for a refund through
 * reinstall_fail_refund, turning the refund id or error into a StepOutcome.
 */
#include "reinstall/oem_reactivate.h"

#include <fmt/format.h>

#include "log.h"
#include "reinstall/orchestrator.h"

namespace quillfen::reinstall::oem_reactivate {

StepOutcome activate_oem() {
  log::warn(kTarget, "[reinstall] step 9: OEM activate refused — requires completed real install");
  return {false, "OEM 激活需在重装完成后的新系统内执行，当前自动流程未到达该阶段"};
}

StepOutcome auto_refund_on_fail(const ReinstallContext& context) {
  log::warn(kTarget, "[reinstall] failed, triggering auto refund (real backend call)");
  const auto refund = reinstall_fail_refund(context.hardware_id, context.target_os, kAutoRefundReason);
  // A refund that did not go through fails the outcome, and its message points the user to
  // customer service.
  if (!refund) return {false, fmt::format("重装失败且自动退款未成功（{}），请联系客服人工退款", refund.error())};
  return {true, fmt::format("重装失败，已自动退款至额度池（退款单号 {}）", *refund)};
}

}  // namespace quillfen::reinstall::oem_reactivate

// The commands the web interface may invoke, in the order the handler compares names, with their
// arguments in the order they are taken, how each runs, what it answers, and whether it works on this
// computer alone. A command is local only when nothing it does before its answer (an async command's
// work, a thread command's checks and claim) sends the service anything, directly or through a helper,
// nor starts a report that does: a repair that reports its outcome afterwards, a report of its own, a
// refresh of rules from the service, a path the access policy refuses (the refusal is reported) all reach
// the service.
#include "ui/command_table.h"

namespace quillfen::ui {

namespace {

using enum ArgKind;

// Each pair gives the name the interface sends and the kind it is checked as; each list here is
// used by exactly one row, and a command with no arguments points at {} instead.
constexpr Arg kRunDiagnostics[] = {{"hardwareId", Text}};
// causeId is checked as a Byte, the narrowest kind in the table; neither flag is optional, so the
// caller must send both.
constexpr Arg kRequestTreatment[] = {{"causeId", Byte}, {"userConsent", Bool}, {"dryRun", Bool}};
constexpr Arg kStartReinstall[] = {{"targetOs", Text}};
// Identical to kStartReinstall but separate, so changing one command's arguments leaves the other
// as it is.
constexpr Arg kCreateReinstallOrder[] = {{"targetOs", Text}};
// The row marks recommendation local, so it works from these four values without sending them to
// the service.
constexpr Arg kRecommendTargetOs[] = {{"cpuModel", Text}, {"ramMb", U64}, {"diskGb", U64}, {"currentOs", Text}};
// The refund names its hardware id explicitly, like run_diagnostics; all three texts are required.
constexpr Arg kRequestRefund[] = {{"hardwareId", Text}, {"paymentId", Text}, {"reason", Text}};
// The save is marked local; the report row below takes the same three values and reaches the
// service.
constexpr Arg kSaveProtocolAcceptance[] = {{"hardwareId", Text}, {"durationSec", U32}, {"scrolledToBottom", Bool}};
// A separate list from the save, though identical, so each command's arguments can change alone.
constexpr Arg kReportProtocolAcceptance[] = {{"hardwareId", Text}, {"durationSec", U32}, {"scrolledToBottom", Bool}};
// Eligibility is decided locally from these two values: a signed 64-bit purchaseAt and a flag.
constexpr Arg kCheckRefundEligibility[] = {{"purchaseAt", I64}, {"reinstallUsed", Bool}};
// All three texts are required, so the captcha pair travels with the phone in one invocation.
constexpr Arg kSmsSendCode[] = {{"phone", Text}, {"captchaId", Text}, {"captchaCode", Text}};
// accountType is the only optional value here; absent or null, the body sees none.
constexpr Arg kSmsLoginAndBind[] = {{"phone", Text}, {"code", Text}, {"accountType", OptionalText}};
// The same phone and code as login, without the account type.
constexpr Arg kAppealAndRebind[] = {{"phone", Text}, {"code", Text}};
// pair_poll_status needs only the token; pair_create_session takes no arguments.
constexpr Arg kPairPollStatus[] = {{"pollToken", Text}};
// Both values are required, so a failed reinstall is reported with success false, not left out.
constexpr Arg kReportReinstallOutcome[] = {{"targetOs", Text}, {"success", Bool}};
// Send and receive are thread commands marked local, so their checks and claim before the thread
// starts send the service nothing.
constexpr Arg kLinkageSend[] = {{"taskId", Text}, {"dir", Text}, {"targetPubkey", Text}};
// Receive takes the same taskId as send, with saveDir in place of dir and the key.
constexpr Arg kLinkageReceive[] = {{"taskId", Text}, {"saveDir", Text}};
// Unlike send, creating a transfer is inline and not marked local, and it names a device id
// instead of a public key.
constexpr Arg kLinkageCreateTransfer[] = {{"targetDeviceId", Text}, {"dir", Text}};
// Accept, reject and abort each take only the task id, in lists kept separate.
constexpr Arg kLinkageAccept[] = {{"taskId", Text}};
constexpr Arg kLinkageReject[] = {{"taskId", Text}};
constexpr Arg kLinkageAbort[] = {{"taskId", Text}};
// amount is the only argument of kind Number in the table.
constexpr Arg kCreateTopup[] = {{"amount", Number}};
constexpr Arg kPurchaseSubscription[] = {{"tier", Text}};
// size is optional; absent or null, the body sees none.
constexpr Arg kGetBillingLedger[] = {{"size", OptionalU32}};
constexpr Arg kGetApprovalCard[] = {{"taskId", Text}};
// approved is required, so a refusal is sent as false, never by leaving it out.
constexpr Arg kApproveTask[] = {{"taskId", Text}, {"approved", Bool}};
constexpr Arg kDispatchPcTask[] = {{"playbookName", Text}};
// playbookVersion may be absent while serverId is required; both are signed 64-bit.
constexpr Arg kDispatchServerTask[] = {{"playbookName", Text}, {"playbookVersion", OptionalI64}, {"serverId", I64}};
// The upgrade names its server as serverDbId, a different key from dispatch's serverId.
constexpr Arg kServerAgentUpgrade[] = {{"serverDbId", I64}};
// Device queries take a deviceId and task queries a taskId, each as required text.
constexpr Arg kGetDeviceDetail[] = {{"deviceId", Text}};
constexpr Arg kListDeviceTasks[] = {{"deviceId", Text}};
constexpr Arg kGetDeviceTaskReport[] = {{"taskId", Text}};
constexpr Arg kGetDeviceTreatments[] = {{"deviceId", Text}};
constexpr Arg kGetTaskPostmortem[] = {{"taskId", Text}};
// The same serviceKey name is used by start_trial and purchase_service.
constexpr Arg kNotifyAdminService[] = {{"serviceKey", Text}};
constexpr Arg kDismissServiceRequest[] = {{"requestId", Text}};
constexpr Arg kGetLinkageSettings[] = {{"deviceId", OptionalText}};
// Each switch may be absent on its own, so a put can carry just one of them.
constexpr Arg kPutLinkageSettings[] = {{"deviceId", OptionalText}, {"location", OptionalBool}, {"ring", OptionalBool}, {"transfer", OptionalBool}};
constexpr Arg kBindReferralCode[] = {{"inviteCode", Text}};
// month is optional; absent or null, the body sees none.
constexpr Arg kGetWowMonthlyReport[] = {{"month", OptionalText}};
// Type, title and content are required; contact and image are optional.
constexpr Arg kSubmitFeedback[] = {{"feedbackType", Text}, {"title", Text}, {"content", Text}, {"contact", OptionalText}, {"image", OptionalText}};
constexpr Arg kBizCreateTeam[] = {{"name", Text}};
constexpr Arg kBizGetTeam[] = {{"teamId", Text}};
constexpr Arg kBizListTeamDevices[] = {{"teamId", Text}};
constexpr Arg kBizGetTeamReport[] = {{"teamId", Text}};
// Phone and role are required here, though a TeamMember's phone may be absent and its role
// defaulted.
constexpr Arg kBizAddTeamMember[] = {{"teamId", Text}, {"phone", Text}, {"role", Text}};
// Removal names the member by accountId, not by the phone used to add them.
constexpr Arg kBizRemoveTeamMember[] = {{"teamId", Text}, {"accountId", Text}};
constexpr Arg kBizAssignTeamDevice[] = {{"teamId", Text}, {"deviceId", Text}};
// The same two values as assigning, in a separate list.
constexpr Arg kBizUnassignTeamDevice[] = {{"teamId", Text}, {"deviceId", Text}};
constexpr Arg kLocateDevice[] = {{"deviceId", Text}};
constexpr Arg kSupportChat[] = {{"sessionId", OptionalText}, {"message", Text}, {"pageContext", OptionalText}};
// The same three values as support_chat, plus the onEvent channel last; the row answers null
// because replies arrive on it.
constexpr Arg kSupportChatStream[] = {{"sessionId", OptionalText}, {"message", Text}, {"pageContext", OptionalText}, {"onEvent", Channel}};
constexpr Arg kSupportSessionMessages[] = {{"sessionId", Text}};
constexpr Arg kSupportEscalate[] = {{"sessionId", Text}, {"reason", OptionalText}};
constexpr Arg kSupportDeleteSession[] = {{"sessionId", Text}};
// Both the card id and its result text are required.
constexpr Arg kSupportCardOutcome[] = {{"cardId", Text}, {"result", Text}};
constexpr Arg kSupportRenameSession[] = {{"sessionId", Text}, {"title", Text}};
// Not marked local, so by AsyncBody's rule its work runs on the thread that delivered it, not on
// the local blocking pool.
constexpr Arg kSupportLocalTreatment[] = {{"module", Text}, {"dryRun", Bool}};
constexpr Arg kStartTrial[] = {{"serviceKey", Text}, {"deviceId", OptionalText}};
// deviceIds is one of only two text lists in the table; period may be absent.
constexpr Arg kPurchaseService[] = {{"serviceKey", Text}, {"deviceIds", TextList}, {"period", OptionalText}};
constexpr Arg kPurchaseBundle[] = {{"bundleKey", Text}};
constexpr Arg kRenameDevice[] = {{"deviceId", Text}, {"name", Text}};
// recycleConfirmed is required, so the interface states the recycle choice on every call.
constexpr Arg kCleanDiskCategories[] = {{"categoryIds", TextList}, {"recycleConfirmed", Bool}};
// The winget commands are async and marked local, so their work runs on the local blocking pool.
constexpr Arg kWingetUpgradeOne[] = {{"id", Text}};
constexpr Arg kWingetUninstallOne[] = {{"id", Text}};
// Only the install takes an optional version; the upgrade and uninstall take just the id.
constexpr Arg kWingetInstallOne[] = {{"id", Text}, {"version", OptionalText}};
// The popup guard commands taking arguments are inline and marked local.
constexpr Arg kPopupGuardSetEnabled[] = {{"enabled", Bool}};
constexpr Arg kPopupGuardUnblock[] = {{"key", Text}};
// The same key as unblocking, in a separate list.
constexpr Arg kPopupGuardReblock[] = {{"key", Text}};

// Each row gives the name, its argument list or {}, how it runs, a description of its answer, and
// Reach::Local only where the command stays on this computer; rows without it are not marked
// local. The thread rows are start_reinstall, resume_reinstall, linkage_send and linkage_receive,
// and of these only resume_reinstall is not local. The async rows are support_local_treatment, the
// six winget commands and popup_guard_refresh_rules; every other row is inline. The refresh is
// async but not local, because it fetches rules from the service.
constexpr CommandRow kRows[] = {
    {"get_hardware_id", {}, CommandKind::Inline, "text (hardware id)", Reach::Local},
    {"run_diagnostics", kRunDiagnostics, CommandKind::Inline, "[DiagnosticsResult]"},
    {"request_treatment", kRequestTreatment, CommandKind::Inline, "TreatmentResult"},
    {"get_guardian_state", {}, CommandKind::Inline, "GuardianState", Reach::Local},
    {"start_reinstall", kStartReinstall, CommandKind::Thread, "OrchestratorState", Reach::Local},
    {"get_reinstall_state", {}, CommandKind::Inline, "OrchestratorState or null", Reach::Local},
    {"resume_reinstall", {}, CommandKind::Thread, "OrchestratorState"},
    {"cancel_reinstall", {}, CommandKind::Inline, "OrchestratorState"},
    {"create_reinstall_order", kCreateReinstallOrder, CommandKind::Inline, "PurchaseOutcome"},
    {"recommend_target_os", kRecommendTargetOs, CommandKind::Inline, "text (JSON text of Recommendation)", Reach::Local},
    {"request_refund", kRequestRefund, CommandKind::Inline, "text (refund id)"},
    {"check_install_protocol", {}, CommandKind::Inline, "bool", Reach::Local},
    {"save_protocol_acceptance", kSaveProtocolAcceptance, CommandKind::Inline, "null", Reach::Local},
    {"check_protocol_version", {}, CommandKind::Inline, "ProtocolVersionCheck"},
    {"report_protocol_acceptance", kReportProtocolAcceptance, CommandKind::Inline, "null"},
    {"check_refund_eligibility", kCheckRefundEligibility, CommandKind::Inline, "RefundEligibility", Reach::Local},
    {"sms_send_code", kSmsSendCode, CommandKind::Inline, "null"},
    {"fetch_captcha", {}, CommandKind::Inline, "Captcha"},
    {"sms_login_and_bind", kSmsLoginAndBind, CommandKind::Inline, "LoginSummary"},
    {"appeal_and_rebind", kAppealAndRebind, CommandKind::Inline, "LoginSummary"},
    {"get_login_state", {}, CommandKind::Inline, "LoginState", Reach::Local},
    {"get_account_type", {}, CommandKind::Inline, "text", Reach::Local},
    {"sync_account_type", {}, CommandKind::Inline, "text"},
    {"logout", {}, CommandKind::Inline, "null", Reach::Local},
    {"pair_create_session", {}, CommandKind::Inline, "PairSession"},
    {"pair_poll_status", kPairPollStatus, CommandKind::Inline, "PairPoll"},
    {"device_rebind", {}, CommandKind::Inline, "null"},
    {"device_unbind", {}, CommandKind::Inline, "null"},
    {"get_skills_summary", {}, CommandKind::Inline, "SkillsSummary"},
    {"report_reinstall_outcome", kReportReinstallOutcome, CommandKind::Inline, "null"},
    {"get_device_name", {}, CommandKind::Inline, "text", Reach::Local},
    {"get_me_overview", {}, CommandKind::Inline, "MeOverview"},
    {"get_me_subscriptions", {}, CommandKind::Inline, "MeSubscriptions"},
    {"linkage_status", {}, CommandKind::Inline, "object (enabled, pubkey_b64, fingerprint)", Reach::Local},
    {"linkage_enable", {}, CommandKind::Inline, "object (enabled, pubkey_b64, fingerprint)"},
    {"linkage_send", kLinkageSend, CommandKind::Thread, "null", Reach::Local},
    {"linkage_receive", kLinkageReceive, CommandKind::Thread, "null", Reach::Local},
    {"linkage_pending_send", {}, CommandKind::Inline, "[PendingSendTask]"},
    {"linkage_list_devices", {}, CommandKind::Inline, "[LinkageDevice]"},
    {"linkage_create_transfer", kLinkageCreateTransfer, CommandKind::Inline, "JSON"},
    {"linkage_accept", kLinkageAccept, CommandKind::Inline, "null"},
    {"linkage_reject", kLinkageReject, CommandKind::Inline, "null"},
    {"linkage_abort", kLinkageAbort, CommandKind::Inline, "null"},
    {"get_billing_overview", {}, CommandKind::Inline, "BillingOverview"},
    {"create_topup", kCreateTopup, CommandKind::Inline, "TopupResult"},
    {"purchase_subscription", kPurchaseSubscription, CommandKind::Inline, "PurchaseOutcome"},
    {"get_subscription_tiers", {}, CommandKind::Inline, "JSON"},
    {"get_billing_purchases", {}, CommandKind::Inline, "PurchasesResponse"},
    {"get_billing_ledger", kGetBillingLedger, CommandKind::Inline, "LedgerResponse"},
    {"get_pending_gates", {}, CommandKind::Inline, "[PendingGate]"},
    {"get_approval_card", kGetApprovalCard, CommandKind::Inline, "ApprovalCard"},
    {"approve_task", kApproveTask, CommandKind::Inline, "JSON"},
    {"dispatch_pc_task", kDispatchPcTask, CommandKind::Inline, "DispatchResponse"},
    {"dispatch_server_task", kDispatchServerTask, CommandKind::Inline, "DispatchResponse"},
    {"list_my_servers", {}, CommandKind::Inline, "JSON"},
    {"server_agent_upgrade", kServerAgentUpgrade, CommandKind::Inline, "JSON"},
    {"get_dispatch_options", {}, CommandKind::Inline, "JSON"},
    {"get_releases", {}, CommandKind::Inline, "JSON"},
    {"list_my_devices", {}, CommandKind::Inline, "[DeviceOverview]"},
    {"get_device_detail", kGetDeviceDetail, CommandKind::Inline, "DeviceOverview"},
    {"list_device_tasks", kListDeviceTasks, CommandKind::Inline, "[DeviceTask]"},
    {"get_device_task_report", kGetDeviceTaskReport, CommandKind::Inline, "JSON"},
    {"get_device_treatments", kGetDeviceTreatments, CommandKind::Inline, "JSON"},
    {"get_task_postmortem", kGetTaskPostmortem, CommandKind::Inline, "JSON"},
    {"get_device_activity", {}, CommandKind::Inline, "[ActivityItem]"},
    {"notify_admin_service", kNotifyAdminService, CommandKind::Inline, "ServiceRequestResult"},
    {"list_device_service_requests", {}, CommandKind::Inline, "[DeviceServiceRequestItem]"},
    {"get_todos", {}, CommandKind::Inline, "TodosView"},
    {"list_manager_service_requests", {}, CommandKind::Inline, "[ManagerServiceRequestItem]"},
    {"dismiss_service_request", kDismissServiceRequest, CommandKind::Inline, "null"},
    {"get_pricing", {}, CommandKind::Inline, "JSON"},
    {"get_linkage_settings", kGetLinkageSettings, CommandKind::Inline, "JSON"},
    {"put_linkage_settings", kPutLinkageSettings, CommandKind::Inline, "JSON"},
    {"get_referral_mine", {}, CommandKind::Inline, "ReferralMine"},
    {"bind_referral_code", kBindReferralCode, CommandKind::Inline, "null"},
    {"get_vask_metrics", {}, CommandKind::Inline, "VaskMetrics"},
    {"get_vask_value_ledger", {}, CommandKind::Inline, "ValueLedger"},
    {"get_wow_first_checkup", {}, CommandKind::Inline, "FirstCheckup"},
    {"get_wow_monthly_report", kGetWowMonthlyReport, CommandKind::Inline, "MonthlyReport"},
    {"get_wow_health_radar", {}, CommandKind::Inline, "JSON"},
    {"get_wow_reports", {}, CommandKind::Inline, "JSON"},
    {"submit_feedback", kSubmitFeedback, CommandKind::Inline, "FeedbackSubmitResponse"},
    {"list_my_feedback", {}, CommandKind::Inline, "MyFeedbackList"},
    {"biz_list_teams", {}, CommandKind::Inline, "[TeamSummary]"},
    {"biz_create_team", kBizCreateTeam, CommandKind::Inline, "JSON"},
    {"biz_get_team", kBizGetTeam, CommandKind::Inline, "TeamDetail"},
    {"biz_list_team_devices", kBizListTeamDevices, CommandKind::Inline, "[TeamDevice]"},
    {"biz_get_team_report", kBizGetTeamReport, CommandKind::Inline, "JSON"},
    {"biz_add_team_member", kBizAddTeamMember, CommandKind::Inline, "JSON"},
    {"biz_remove_team_member", kBizRemoveTeamMember, CommandKind::Inline, "null"},
    {"biz_assign_team_device", kBizAssignTeamDevice, CommandKind::Inline, "JSON"},
    {"biz_unassign_team_device", kBizUnassignTeamDevice, CommandKind::Inline, "null"},
    {"get_linkage_locations", {}, CommandKind::Inline, "[LinkLocationEntry]"},
    {"locate_device", kLocateDevice, CommandKind::Inline, "JSON"},
    {"support_chat", kSupportChat, CommandKind::Inline, "JSON, or the rate-limited object"},
    {"support_chat_stream", kSupportChatStream, CommandKind::Inline, "null (answers arrive on the channel)"},
    {"support_sessions", {}, CommandKind::Inline, "JSON"},
    {"support_session_messages", kSupportSessionMessages, CommandKind::Inline, "JSON"},
    {"support_escalate", kSupportEscalate, CommandKind::Inline, "JSON"},
    {"support_delete_session", kSupportDeleteSession, CommandKind::Inline, "null"},
    {"support_card_outcome", kSupportCardOutcome, CommandKind::Inline, "null"},
    {"support_embed_ticket", {}, CommandKind::Inline, "JSON"},
    {"support_rename_session", kSupportRenameSession, CommandKind::Inline, "JSON"},
    {"support_local_treatment", kSupportLocalTreatment, CommandKind::Async, "TreatmentResult"},
    {"start_trial", kStartTrial, CommandKind::Inline, "JSON"},
    {"purchase_service", kPurchaseService, CommandKind::Inline, "PurchaseOutcome"},
    {"purchase_bundle", kPurchaseBundle, CommandKind::Inline, "PurchaseOutcome"},
    {"rename_device", kRenameDevice, CommandKind::Inline, "null"},
    {"scan_disk_cleanup", {}, CommandKind::Inline, "DiskCleanupScan"},
    {"clean_disk_categories", kCleanDiskCategories, CommandKind::Inline, "CleanOutcome"},
    {"get_hardware_health", {}, CommandKind::Inline, "HardwareReport", Reach::Local},
    {"winget_status", {}, CommandKind::Async, "WingetStatus", Reach::Local},
    {"winget_list_installed", {}, CommandKind::Async, "[InstalledApp]", Reach::Local},
    {"winget_list_upgrades", {}, CommandKind::Async, "[UpgradeItem]", Reach::Local},
    {"winget_upgrade_one", kWingetUpgradeOne, CommandKind::Async, "OpResult", Reach::Local},
    {"winget_uninstall_one", kWingetUninstallOne, CommandKind::Async, "OpResult", Reach::Local},
    {"winget_install_one", kWingetInstallOne, CommandKind::Async, "OpResult", Reach::Local},
    {"popup_guard_get_state", {}, CommandKind::Inline, "GuardState", Reach::Local},
    {"popup_guard_set_enabled", kPopupGuardSetEnabled, CommandKind::Inline, "null", Reach::Local},
    {"popup_guard_unblock", kPopupGuardUnblock, CommandKind::Inline, "null", Reach::Local},
    {"popup_guard_reblock", kPopupGuardReblock, CommandKind::Inline, "null", Reach::Local},
    {"popup_guard_clear_records", {}, CommandKind::Inline, "null", Reach::Local},
    {"popup_guard_refresh_rules", {}, CommandKind::Async, "number (count of stored cloud rules)"},
};

}  // namespace

// The span views a static array, so it stays valid for the whole run and keeps the table's order.
std::span<const CommandRow> command_table() { return kRows; }

}  // namespace quillfen::ui

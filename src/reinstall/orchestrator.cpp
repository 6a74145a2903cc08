#include "reinstall/orchestrator.h"

#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "cloud_client.h"
#include "device_auth.h"
#include "log.h"
#include "platform/platform.h"
#include "state_file.h"
#include "support.h"

namespace quillfen::reinstall {

std::atomic<bool> reinstall_engine_running{false};
std::atomic<bool> reinstall_cancel_requested{false};

namespace {

constexpr std::string_view kRefundPath = "/api/home/reinstall/fail";
constexpr std::string_view kNotifyPath = "/api/home/reinstall/notify";
constexpr std::string_view kNoBackupId = "缺少有效备份（backup_id 为空）";
constexpr std::string_view kHandOverMessage =
    "数据备份与系统镜像已就绪。自动进入 PE 环境执行重装的功能尚未上线，已为您转接人工服务，工程师将远程接管完成剩余步骤；"
    "您也可以选择取消并全额退款（即时退回额度池）。";
constexpr std::string_view kEscalationReason = "一键重装：准备阶段已完成，需人工接管 PE 安装";
constexpr std::string_view kSupportPageContext = "reinstall";
constexpr std::string_view kRefundCompleted = "completed";
constexpr std::string_view kRefundFailed = "failed";
constexpr std::string_view kBackedUpPrefix = "已备份 ";

constexpr std::array<ReinstallStep, 4> kChain = {ReinstallStep::Step1_PreCheck, ReinstallStep::Step2_BackupConfirm,
                                                 ReinstallStep::Step3_DataBackup, ReinstallStep::Step7_ImageDownload};

std::int64_t now() { return platform::host().now_unix(); }

bool gate_exempt(ReinstallStep step) {
  return step == kChain[0] || step == kChain[1] || step == kChain[2];
}

// The chain member after `step`; none after the last member and for a step outside the chain.
std::optional<ReinstallStep> next_in_chain(ReinstallStep step) {
  for (std::size_t i = 0; i + 1 < kChain.size(); ++i) {
    if (kChain[i] == step) return kChain[i + 1];
  }
  return std::nullopt;
}

bool same_task(const OrchestratorState& a, const OrchestratorState& b) {
  return a.ctx.hardware_id == b.ctx.hardware_id && a.ctx.started_at == b.ctx.started_at &&
         a.ctx.payment_id == b.ctx.payment_id;
}

// The number of files the backup copied, from its success message "已备份 {n} 个文件…"; empty without one.
std::string backed_up_files(const OrchestratorState& state) {
  for (auto record = state.history.rbegin(); record != state.history.rend(); ++record) {
    if (record->step != ReinstallStep::Step3_DataBackup || !record->success) continue;
    std::string_view message = record->message;
    if (!message.starts_with(kBackedUpPrefix)) return {};
    message.remove_prefix(kBackedUpPrefix.size());
    std::size_t digits = 0;
    while (digits < message.size() && message[digits] >= '0' && message[digits] <= '9') ++digits;
    return std::string(message.substr(0, digits));
  }
  return {};
}

// The task while an engine holds it. `writers` keeps the commands' read-change-save of the file apart from
// an engine taking the task; `lock` guards the engine's copy, which is saved under it at every change.
// The one refund of a held task is asked for outside `lock`: whoever comes first (a cancel, or the engine's
// ending) asks, and the other waits for its outcome in the state.
struct Live {
  std::mutex writers;
  std::mutex lock;
  std::condition_variable refund_settled;
  bool held = false;
  bool refund_asked = false;   // this engine's run has asked for its refund
  bool refund_pending = false;  // that request has not been answered yet
  std::filesystem::path path;
  OrchestratorState state;
};

Live& live() {
  static Live instance;
  return instance;
}

bool held_at(const Live& task, const std::filesystem::path& path) { return task.held && task.path == path; }

bool refund_outstanding(const OrchestratorState& state) {
  return state.ctx.payment_id && !(state.refund && state.refund->status == kRefundCompleted);
}

// Marks the held task's refund as answered when it goes, also when the request throws.
class PendingRefund {
 public:
  PendingRefund(Live& task, std::unique_lock<std::mutex>& guard) : task_(task), guard_(guard) {
    task_.refund_asked = true;
    task_.refund_pending = true;
  }
  ~PendingRefund() {
    if (!guard_.owns_lock()) guard_.lock();
    task_.refund_pending = false;
    task_.refund_settled.notify_all();
  }
  PendingRefund(const PendingRefund&) = delete;
  PendingRefund& operator=(const PendingRefund&) = delete;

 private:
  Live& task_;
  std::unique_lock<std::mutex>& guard_;
};

// The held task's one refund: asked for outside the lock, its outcome recorded in the held state. A refund
// already asked for in this run is waited for, never asked again. `guard` holds `task.lock` on entry and exit.
void refund_held(Live& task, std::unique_lock<std::mutex>& guard, std::string_view reason) {
  task.refund_settled.wait(guard, [&] { return !task.refund_pending; });
  if (task.refund_asked || !refund_outstanding(task.state)) return;
  const PendingRefund pending(task, guard);
  OrchestratorState copy = task.state;
  guard.unlock();
  trigger_auto_refund(copy, reason);
  guard.lock();
  task.state.refund = std::move(copy.refund);
}

// Saves the held task; the caller holds `task.lock`.
void save_locked(const Live& task) {
  if (auto saved = save_orchestrator_state(task.path, task.state); !saved) {
    log::warn(kOrchestratorTarget, "[reinstall] 状态保存失败: {}", saved.error());
  }
}

// The engine's claim on the task and on `reinstall_engine_running`, given up when the run ends, also by an
// exception out of a step: the file then holds the last save, and a resume takes the task up from there.
class EngineRun {
 public:
  explicit EngineRun(Live& task) : task_(task) {}
  ~EngineRun() {
    {
      const std::scoped_lock guard(task_.lock);
      task_.held = false;
    }
    reinstall_engine_running = false;
  }
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;

 private:
  Live& task_;
};

struct EngineSteps {
  std::mutex lock;
  StepRunner runner;
  BackupGate gate;
};

EngineSteps& engine_steps() {
  static EngineSteps instance;
  return instance;
}

// Saves and pushes the engine's final state and lets the task go; the caller holds `task.lock`.
void release_locked(Live& task, const shell::AppHandle& app) {
  save_locked(task);
  emit_reinstall_progress(app, task.state);
  task.held = false;
}

// Whether the task is to end as cancelled; takes the pending request.
bool cancel_due(Live& task) {
  const bool asked = reinstall_cancel_requested.exchange(false);
  return asked || task.state.status == ReinstallStatus::aborted;
}

void end_cancelled(Live& task, std::unique_lock<std::mutex>& guard, const shell::AppHandle& app) {
  task.state.status = ReinstallStatus::aborted;
  task.state.message = std::string(kCancelledMessage);
  log::info(kOrchestratorTarget, "[reinstall] 用户中止，停于 {}", step_name(task.state.ctx.current_step));
  refund_held(task, guard, kCancelReason);
  release_locked(task, app);
}

// A failed step or gate: failed and refunded, unless a cancel came first, which then ends the task. A cancel
// that comes while the refund is asked for leaves the task aborted with that refund.
void end_failed(Live& task, const shell::AppHandle& app, std::string message, std::string_view reason) {
  std::unique_lock guard(task.lock);
  if (cancel_due(task)) return end_cancelled(task, guard, app);
  task.state.status = ReinstallStatus::failed;
  task.state.message = std::move(message);
  refund_held(task, guard, reason);
  release_locked(task, app);
}

void end_handed_over(Live& task, const shell::AppHandle& app) {
  OrchestratorState copy;
  {
    std::unique_lock guard(task.lock);
    if (cancel_due(task)) return end_cancelled(task, guard, app);
    copy = task.state;
  }

  const auto ticket = fmt::format(
      "【一键重装·人工接管】目标系统 {}，数据备份 {} 个文件已通过校验，系统镜像已下载校验完成。备份编号：{}。请远程接管 PE 安装。",
      copy.ctx.target_os, backed_up_files(copy), copy.ctx.backup_id.value_or("unknown"));
  auto session = escalate_reinstall_to_support(copy.ctx.hardware_id, ticket);

  {
    std::unique_lock guard(task.lock);
    task.state.support_session_id = std::move(session);
    if (cancel_due(task)) return end_cancelled(task, guard, app);
    task.state.status = ReinstallStatus::waiting_manual;
    task.state.ctx.current_step = ReinstallStep::Step4_PEDownload;
    task.state.message = std::string(kHandOverMessage);
    release_locked(task, app);
  }
  // Told after the task is let go: a cancel from now on finds it on disk and makes its refund there.
  notify_reinstall(copy.ctx.hardware_id, copy.ctx.target_os, copy.ctx.trial_count, "waiting_manual");
}

void run_on_thread(const shell::AppHandle& app, OrchestratorState state, const std::filesystem::path& path,
                   std::string_view failure) {
  StepRunner runner;
  BackupGate gate;
  {
    auto& steps = engine_steps();
    const std::scoped_lock guard(steps.lock);
    runner = steps.runner ? steps.runner : StepRunner(&run_reinstall_step);
    gate = steps.gate ? steps.gate : BackupGate(&backup::verify_backup_gate);
  }
  if (auto ran = run_reinstall(std::move(state), app, path, runner, gate); !ran) {
    log::error(kCommandsTarget, "[reinstall] orchestrator {} failed: {}", failure, ran.error());
  }
}

}  // namespace

// ---- The state file ----

std::filesystem::path reinstall_state_path() {
  const auto folder = state_file::data_folder_path();
  const std::filesystem::path base =
      folder ? *folder : std::filesystem::path(".") / std::string(state_file::kDataFolderName);
  return base / std::string(kStateFileName);
}

std::optional<OrchestratorState> load_orchestrator_state(const std::filesystem::path& path) {
  auto text = platform::read_regular_file(path, state_file::kMaxStateFileBytes);
  if (!text || !*text) return std::nullopt;
  auto state = json::read<OrchestratorState>(**text);
  if (!state) return std::nullopt;
  return std::move(*state);
}

std::expected<void, std::string> save_orchestrator_state(const std::filesystem::path& path,
                                                         const OrchestratorState& state) {
  if (const auto folder = path.parent_path(); !folder.empty()) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(error.message());
  }
  return platform::write_file_atomically(path, json::write_pretty(state));
}

std::string write_orchestrator_state_json(const OrchestratorState& state) { return json::compact(json::write(state)); }

// ---- The engine ----

std::expected<void, std::string> run_reinstall(OrchestratorState state, const shell::AppHandle& app,
                                               const std::filesystem::path& path, const StepRunner& runner,
                                               const BackupGate& gate) {
  if (reinstall_engine_running.exchange(true)) return std::unexpected(std::string(kEngineAlreadyRunning));
  auto& task = live();
  const EngineRun run(task);
  (void)reinstall_cancel_requested.exchange(false);  // a request left from before this run is forgotten

  {
    const std::scoped_lock writers(task.writers);
    // A cancel that reached the file between the thread's start and now has ended this task already.
    if (const auto stored = load_orchestrator_state(path);
        stored && same_task(*stored, state) && stored->status != ReinstallStatus::running) {
      log::info(kOrchestratorTarget, "[reinstall] 任务已结束（{}），不再运行",
                json_enum_names(static_cast<const ReinstallStatus*>(nullptr))[static_cast<std::size_t>(stored->status)]);
      return {};
    }
    const std::scoped_lock guard(task.lock);
    task.held = true;
    task.refund_asked = false;
    task.path = path;
    task.state = std::move(state);
  }

  for (;;) {
    ReinstallContext context;
    {
      std::unique_lock guard(task.lock);
      if (cancel_due(task)) {
        end_cancelled(task, guard, app);
        return {};
      }
      context = task.state.ctx;
    }
    const ReinstallStep step = context.current_step;
    log::info(kOrchestratorTarget, "[reinstall] orchestrator running {}", step_name(step));

    if (!gate_exempt(step)) {
      std::optional<std::string> gate_error;
      if (!context.backup_id) {
        gate_error = std::string(kNoBackupId);
      } else if (auto passed = gate(*context.backup_id); !passed) {
        gate_error = std::move(passed.error());
      }
      if (gate_error) {
        log::error(kOrchestratorTarget, "[reinstall] 备份闸门不通过，中止: {}", *gate_error);
        end_failed(task, app, fmt::format("安全检查未通过：{}。已终止重装。", *gate_error), *gate_error);
        return {};
      }
      log::info(kOrchestratorTarget, "[reinstall] 备份闸门复核通过");
    }

    StepOutcome outcome = runner(context);
    context.current_step = step;
    {
      const std::scoped_lock guard(task.lock);
      task.state.ctx = context;
      task.state.history.push_back(StepRecord{step, outcome.success, outcome.message, now()});
    }

    if (!outcome.success) {
      log::error(kOrchestratorTarget, "[reinstall] {} 失败: {}", step_name(step), outcome.message);
      end_failed(task, app, outcome.message, outcome.message);
      return {};
    }

    const auto next = next_in_chain(step);
    if (!next) {
      {
        const std::scoped_lock guard(task.lock);
        if (task.state.status != ReinstallStatus::aborted) task.state.message = outcome.message;
      }
      end_handed_over(task, app);
      return {};
    }

    bool advanced = false;
    {
      const std::scoped_lock guard(task.lock);
      task.state.ctx.current_step = *next;
      if (task.state.status != ReinstallStatus::aborted) {
        task.state.message = outcome.message;
        task.state.updated_at = now();
        save_locked(task);
        emit_reinstall_progress(app, task.state);
        advanced = true;
      }
    }
    if (advanced) notify_reinstall(context.hardware_id, context.target_os, context.trial_count, "installing");
  }
}

void start_orchestrator_thread(shell::AppHandle app, OrchestratorState state, std::filesystem::path path) {
  run_on_thread(app, std::move(state), path, "run");
}

void resume_orchestrator_thread(shell::AppHandle app, OrchestratorState state, std::filesystem::path path) {
  run_on_thread(app, std::move(state), path, "resume");
}

ScopedReinstallSteps::ScopedReinstallSteps(StepRunner runner, BackupGate gate) {
  auto& steps = engine_steps();
  const std::scoped_lock guard(steps.lock);
  steps.runner = std::move(runner);
  steps.gate = std::move(gate);
}

ScopedReinstallSteps::~ScopedReinstallSteps() {
  auto& steps = engine_steps();
  const std::scoped_lock guard(steps.lock);
  steps.runner = nullptr;
  steps.gate = nullptr;
}

void trigger_auto_refund(OrchestratorState& state, std::string_view reason) {
  if (!state.ctx.payment_id) return;
  if (state.refund && state.refund->status == kRefundCompleted) return;
  log::warn(kOrchestratorTarget, "[reinstall] 触发自动退款: {}", reason);
  auto refunded = reinstall_fail_refund(state.ctx.hardware_id, state.ctx.target_os, reason);
  if (refunded) {
    state.refund = RefundRecord{std::string(kRefundCompleted),
                                fmt::format("已自动退款（即时退回额度池，退款单号 {}）", *refunded), now()};
  } else {
    log::error(kOrchestratorTarget, "[reinstall] 自动退款失败: {}", refunded.error());
    state.refund = RefundRecord{std::string(kRefundFailed),
                                fmt::format("自动退款未成功（{}），请联系客服人工退款", refunded.error()), now()};
  }
}

std::expected<std::string, std::string> reinstall_fail_refund(std::string_view hardware_id, std::string_view target_os,
                                                              std::string_view reason) {
  cloud::Json body = cloud::Json::object();
  body["hardware_id"] = std::string(hardware_id);
  body["reason"] = std::string(reason);
  body["target_os"] = std::string(target_os);
  auto answer = device_auth::device_post(hardware_id, kRefundPath, body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (cloud::is_success(answer->status)) {
    auto document = json::read<json::Any>(answer->body);
    if (!document) return std::unexpected(std::move(document.error()));
    if (document->is_object()) {
      if (const auto found = document->find("refund_id"); found != document->end() && found->is_string()) {
        return found->get<std::string>();
      }
    }
    return std::string("unknown");
  }
  if (answer->status == 404) return std::unexpected(std::string("no_active_order"));
  return std::unexpected(cloud::server_error_text(*answer));
}

std::optional<std::string> escalate_reinstall_to_support(std::string_view hardware_id, std::string_view ticket) {
  auto chat = support::post_support_chat(hardware_id, std::nullopt, ticket, std::string(kSupportPageContext));
  if (!chat) return std::nullopt;
  if (!chat->is_object()) return std::nullopt;
  const auto found = chat->find("session_id");
  if (found == chat->end() || !found->is_string()) return std::nullopt;
  std::string session_id = found->get<std::string>();
  if (auto escalated = support::post_support_escalation(hardware_id, session_id, std::string(kEscalationReason));
      !escalated) {
    log::warn(kOrchestratorTarget, "[reinstall] support escalate failed: {}", escalated.error());
  }
  return session_id;
}

void notify_reinstall(std::string_view hardware_id, std::string_view target_os, std::uint8_t trial_count,
                      std::string_view status) {
  auto token = device_auth::current_device_token(hardware_id);
  if (!token) {
    log::warn(kOrchestratorTarget, "[reinstall] notify 跳过（无凭证）: {}", token.error());
    return;
  }
  auto client = cloud::http_client();
  if (!client) return;
  std::string form = cloud::form_query({{"hardware_id", std::string(hardware_id)},
                                        {"target_os", std::string(target_os)},
                                        {"trial_count", std::to_string(trial_count)},
                                        {"status", std::string(status)}});
  if (form.starts_with('?')) form.erase(0, 1);
  cloud::Request request;
  request.method = "POST";
  request.url = cloud::api_base() + std::string(kNotifyPath);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = std::move(form);
  request.bearer = std::move(*token);
  if (auto sent = client->send(request); !sent) {
    log::warn(kOrchestratorTarget, "[reinstall] notify backend failed（不影响流程）: {}", sent.error());
  }
}

void emit_reinstall_progress(const shell::AppHandle& app, const OrchestratorState& state) {
  try {
    app.emit(kProgressEvent, json::write(state));
  } catch (const std::exception& error) {
    log::warn(kOrchestratorTarget, "[reinstall] 事件推送失败: {}", error.what());
  }
}

void save_and_emit_state(OrchestratorState state, const shell::AppHandle& app, const std::filesystem::path& path) {
  (void)save_orchestrator_state(path, state);
  emit_reinstall_progress(app, state);
}

// ---- The task as the commands see it ----

std::optional<OrchestratorState> read_reinstall_task(const std::filesystem::path& path) {
  auto& task = live();
  {
    const std::scoped_lock guard(task.lock);
    if (held_at(task, path)) return task.state;
  }
  return load_orchestrator_state(path);
}

std::expected<OrchestratorState, std::string> create_reinstall_task(const std::filesystem::path& path,
                                                                    std::string_view hardware_id,
                                                                    std::string_view target_os) {
  auto& task = live();
  const std::scoped_lock writers(task.writers);
  if (reinstall_engine_running) return std::unexpected(std::string("重装引擎正在运行中"));
  if (const auto stored = read_reinstall_task(path); stored && is_unfinished(stored->status)) {
    return std::unexpected(std::string("已有进行中的重装任务，请继续或先取消"));
  }
  const std::int64_t started = now();
  OrchestratorState state;
  state.ctx.hardware_id = std::string(hardware_id);
  state.ctx.target_os = std::string(target_os);
  state.ctx.trial_count = 0;
  state.ctx.current_step = ReinstallStep::Step1_PreCheck;
  state.ctx.payment_id = fmt::format("PI-{}-{}", hardware_id.substr(0, 8), started);
  state.ctx.started_at = started;
  state.status = ReinstallStatus::running;
  state.message = "重装流程已启动";
  state.updated_at = started;
  if (auto saved = save_orchestrator_state(path, state); !saved) return std::unexpected(std::move(saved.error()));
  auto stored = load_orchestrator_state(path);
  if (!stored) return std::unexpected(std::string("重装任务建档失败"));
  return std::move(*stored);
}

std::expected<OrchestratorState, std::string> cancel_reinstall_task(const shell::AppHandle& app,
                                                                    const std::filesystem::path& path) {
  auto& task = live();
  const std::scoped_lock writers(task.writers);
  {
    std::unique_lock guard(task.lock);
    if (held_at(task, path)) {
      if (task.state.status == ReinstallStatus::aborted || task.state.status == ReinstallStatus::completed) {
        return task.state;
      }
      (void)reinstall_cancel_requested.exchange(true);
      task.state.status = ReinstallStatus::aborted;
      task.state.message = std::string(kCancelledMessage);
      task.state.updated_at = now();
      // Saved before the refund is asked for: should the process end meanwhile, a resume finds the task
      // ended and not refunded, and refunds it.
      if (auto saved = save_orchestrator_state(path, task.state); !saved) {
        return std::unexpected(std::move(saved.error()));
      }
      // The engine may be inside a step for hours: the refund is made now, and the engine's ending finds it.
      refund_held(task, guard, kCancelReason);
      if (!held_at(task, path)) return task.state;  // the engine ended meanwhile, saved and pushed it
      if (auto saved = save_orchestrator_state(path, task.state); !saved) {
        return std::unexpected(std::move(saved.error()));
      }
      emit_reinstall_progress(app, task.state);
      return task.state;
    }
  }

  auto state = load_orchestrator_state(path);
  if (!state) return std::unexpected(std::string("没有进行中的重装任务"));
  if (state->status == ReinstallStatus::aborted || state->status == ReinstallStatus::completed) return std::move(*state);
  (void)reinstall_cancel_requested.exchange(true);
  state->status = ReinstallStatus::aborted;
  state->message = std::string(kCancelledMessage);
  state->updated_at = now();
  if (auto saved = save_orchestrator_state(path, *state); !saved) return std::unexpected(std::move(saved.error()));
  trigger_auto_refund(*state, kCancelReason);
  state->updated_at = now();
  if (auto saved = save_orchestrator_state(path, *state); !saved) return std::unexpected(std::move(saved.error()));
  emit_reinstall_progress(app, *state);
  return std::move(*state);
}

std::expected<ResumePlan, std::string> prepare_resume(const std::filesystem::path& path) {
  auto& task = live();
  const std::scoped_lock writers(task.writers);
  {
    const std::scoped_lock guard(task.lock);
    if (held_at(task, path)) {
      // The engine that holds the task makes its refund; a second engine for it is refused when it starts.
      return ResumePlan{task.state, task.state.status == ReinstallStatus::running, false};
    }
  }
  auto state = load_orchestrator_state(path);
  if (!state) return std::unexpected(std::string("没有重装任务记录"));
  ResumePlan plan{std::move(*state), false, false};
  // Also a task that ended with no refund record at all: the process ended before its refund was answered.
  const bool ended = plan.state.status == ReinstallStatus::failed || plan.state.status == ReinstallStatus::aborted;
  if (ended && refund_outstanding(plan.state)) {
    trigger_auto_refund(plan.state, kRetryRefundReason);
    plan.state.updated_at = now();
    if (auto saved = save_orchestrator_state(path, plan.state); !saved) return std::unexpected(std::move(saved.error()));
    plan.refund_retried = true;
  }
  plan.run_engine = plan.state.status == ReinstallStatus::running;
  return plan;
}

void forget_reinstall_engine() {
  auto& task = live();
  {
    const std::scoped_lock guard(task.lock);
    task.held = false;
    task.refund_asked = false;
    task.refund_pending = false;
    task.path.clear();
    task.state = OrchestratorState{};
  }
  reinstall_engine_running = false;
  reinstall_cancel_requested = false;
}

}  // namespace quillfen::reinstall

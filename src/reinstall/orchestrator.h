#pragma once

// The reinstall engine: runs one task's automatic steps on a thread of its own, keeps the task's state file,
// refunds a task that fails or is cancelled, and hands a prepared PC over to an engineer.
//
// One task exists at a time. While an engine runs, its copy of the task in memory is the only one: the
// commands read it and change it (a cancel) through this module, under one lock, and every change is saved
// whole before anyone sees it. When no engine runs, the state file is the task.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "reinstall/backup.h"
#include "reinstall/records.h"
#include "reinstall/steps.h"
#include "shell/bridge.h"

namespace quillfen::reinstall {

inline constexpr std::string_view kOrchestratorTarget = "quillfen_client::reinstall::orchestrator";
inline constexpr std::string_view kCommandsTarget = "quillfen_client::ui::commands";
inline constexpr std::string_view kProgressEvent = "reinstall-progress";
inline constexpr std::string_view kStateFileName = "reinstall_state.json";

inline constexpr std::string_view kEngineAlreadyRunning = "重装引擎已在运行";
inline constexpr std::string_view kCancelledMessage = "用户已取消重装";
inline constexpr std::string_view kCancelReason = "用户取消重装";
inline constexpr std::string_view kRetryRefundReason = "补退（上次退款未成功）";

// True while an engine runs: one engine at a time in the process.
extern std::atomic<bool> reinstall_engine_running;
// Set by a cancel; the running engine takes it before each step and before the hand-over.
extern std::atomic<bool> reinstall_cancel_requested;

// ---- The state file ----

// reinstall_state.json in the data folder ("./quillfen/…" when the system names no data folder).
std::filesystem::path reinstall_state_path();
// The stored task; none when the file is missing, unreadable or not a whole, valid task.
std::optional<OrchestratorState> load_orchestrator_state(const std::filesystem::path& path);
// Writes the task pretty-printed, atomically (the folder is created first); the system's error text.
std::expected<void, std::string> save_orchestrator_state(const std::filesystem::path& path,
                                                         const OrchestratorState& state);
// The task as one line of JSON: the event's payload and the commands' answer.
std::string write_orchestrator_state_json(const OrchestratorState& state);

// ---- The engine ----

using StepRunner = std::function<StepOutcome(ReinstallContext& context)>;
using BackupGate = std::function<std::expected<void, std::string>(std::string_view backup_id)>;

// Runs the task from its `current_step` to its end, blocking; every normal end (also a failure or a cancel)
// is recorded in the task and answers nothing. The error is kEngineAlreadyRunning when another engine runs.
// An engine given a task that the state file already holds as finished (cancelled just before the engine
// took it) leaves it as it is.
std::expected<void, std::string> run_reinstall(OrchestratorState state, const shell::AppHandle& app,
                                               const std::filesystem::path& path,
                                               const StepRunner& runner = StepRunner(&run_reinstall_step),
                                               const BackupGate& gate = BackupGate(&backup::verify_backup_gate));

// The bodies of the engine threads that `start_reinstall` and `resume_reinstall` start; they run the steps
// set by `ScopedReinstallSteps`, or the real ones.
void start_orchestrator_thread(shell::AppHandle app, OrchestratorState state, std::filesystem::path path);
void resume_orchestrator_thread(shell::AppHandle app, OrchestratorState state, std::filesystem::path path);

// For tests: the engine threads run `runner` and `gate` for the lifetime of this object.
class ScopedReinstallSteps {
 public:
  ScopedReinstallSteps(StepRunner runner, BackupGate gate);
  ~ScopedReinstallSteps();
  ScopedReinstallSteps(const ScopedReinstallSteps&) = delete;
  ScopedReinstallSteps& operator=(const ScopedReinstallSteps&) = delete;
};

// Refunds the task's order when it has a payment id and no completed refund, and records the outcome in
// `state.refund`. Writes nothing to disk.
void trigger_auto_refund(OrchestratorState& state, std::string_view reason);

// Asks the service to refund this device's reinstall order; the refund number ("unknown" when the answer
// names none) or an error text ("no_active_order" on 404).
std::expected<std::string, std::string> reinstall_fail_refund(std::string_view hardware_id, std::string_view target_os,
                                                              std::string_view reason);

// Opens a support chat with `ticket` and asks for an engineer; the session id, or none.
std::optional<std::string> escalate_reinstall_to_support(std::string_view hardware_id, std::string_view ticket);

// Tells the service how the task stands. Never fails; problems are logged.
void notify_reinstall(std::string_view hardware_id, std::string_view target_os, std::uint8_t trial_count,
                      std::string_view status);

// Pushes the task to the page as `reinstall-progress`. Never fails.
void emit_reinstall_progress(const shell::AppHandle& app, const OrchestratorState& state);

// Saves the task (an error is ignored) and pushes it to the page.
void save_and_emit_state(OrchestratorState state, const shell::AppHandle& app, const std::filesystem::path& path);

// ---- The task as the commands see it ----

// The task: the running engine's copy when an engine holds the task at `path`, otherwise the file's.
std::optional<OrchestratorState> read_reinstall_task(const std::filesystem::path& path);

// Replaces a finished task (or none) with a new running one for `target_os`, saved; the task as read back.
std::expected<OrchestratorState, std::string> create_reinstall_task(const std::filesystem::path& path,
                                                                    std::string_view hardware_id,
                                                                    std::string_view target_os);

// Cancels the task and refunds it here, blocking for the refund: the task is saved as aborted first, then
// with the refund's outcome. While an engine holds the task, the engine stops before its next step and its
// ending finds the refund made (a refund the engine is asking for already is waited for, not asked again).
// Pushed to the page and answered.
std::expected<OrchestratorState, std::string> cancel_reinstall_task(const shell::AppHandle& app,
                                                                    const std::filesystem::path& path);

struct ResumePlan {
  OrchestratorState state;
  bool run_engine = false;      // the task is running: an engine thread takes it up
  bool refund_retried = false;  // a failed refund was tried again and saved: the page is to hear of it
};
// For a failed or cancelled task that no engine holds and that has a payment id but no completed refund
// (none at all when the process ended before the refund was answered), asks for the refund and saves it.
std::expected<ResumePlan, std::string> prepare_resume(const std::filesystem::path& path);

// For tests: the reinstall as a new process starts it, with no engine holding a task and both flags false,
// so the state file is the task. An engine thread still inside a step must never come back from it.
void forget_reinstall_engine();

}  // namespace quillfen::reinstall

#include "reinstall/commands.h"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "billing.h"
#include "core/hardware.h"
#include "device_auth.h"
#include "experience.h"
#include "log.h"
#include "reinstall/orchestrator.h"

namespace quillfen::reinstall {

namespace {

using ui::Args;
using ui::Json;
using ui::Result;

constexpr std::string_view kOrderPath = "/api/home/reinstall/create";

// Resumes whose thread has something to do: a running task to take up, or a retried refund to push to the
// page. A count, not a queue of decisions: a thread that could not start leaves nothing that another resume
// would take for its own, and a thread with nothing to do returns at once.
std::atomic<int>& resumes_due() {
  static std::atomic<int> count{0};
  return count;
}

Result state_answer(std::expected<OrchestratorState, std::string> state) {
  if (!state) return std::unexpected(std::move(state.error()));
  return json::write(*state);
}

}  // namespace

void add_reinstall_commands(ui::CommandBodies& bodies) {
  bodies.add_thread("start_reinstall",
                    {.prepare = [](const Args& args) -> Result {
                       return state_answer(create_reinstall_task(reinstall_state_path(),
                                                                 hardware::compute_fingerprint().id,
                                                                 args.text("targetOs")));
                     },
                     .work = [](Args, shell::AppHandle app) {
                       const auto path = reinstall_state_path();
                       // A cancel may have ended the task already; the engine re-checks as it takes the task.
                       auto state = read_reinstall_task(path);
                       if (!state || state->status != ReinstallStatus::running) return;
                       start_orchestrator_thread(std::move(app), std::move(*state), path);
                     }});
  bodies.add_inline("get_reinstall_state", [](const Args&, const shell::AppHandle&) -> Result {
    const auto state = read_reinstall_task(reinstall_state_path());
    return state ? json::write(*state) : Json(nullptr);
  });
  bodies.add_thread("resume_reinstall",
                    {.prepare = [](const Args&) -> Result {
                       auto plan = prepare_resume(reinstall_state_path());
                       if (!plan) return std::unexpected(std::move(plan.error()));
                       if (plan->run_engine || plan->refund_retried) ++resumes_due();
                       return json::write(plan->state);
                     },
                     .work = [](Args, shell::AppHandle app) {
                       if (resumes_due().exchange(0) == 0) return;
                       const auto path = reinstall_state_path();
                       auto state = read_reinstall_task(path);
                       if (!state) return;
                       // A running task has no engine yet (after a restart), or its engine refuses a second one.
                       if (state->status == ReinstallStatus::running) {
                         resume_orchestrator_thread(std::move(app), std::move(*state), path);
                       } else {
                         emit_reinstall_progress(app, *state);
                       }
                     }});
  bodies.add_inline("cancel_reinstall", [](const Args&, const shell::AppHandle& app) -> Result {
    return state_answer(cancel_reinstall_task(app, reinstall_state_path()));
  });
  bodies.add_inline("create_reinstall_order", [](const Args& args, const shell::AppHandle&) -> Result {
    const std::string hardware_id = hardware::compute_fingerprint().id;
    cloud::Json body = cloud::Json::object();
    body["backup_acknowledged"] = true;
    body["hardware_id"] = hardware_id;
    body["target_os"] = args.text("targetOs");
    auto answer = device_auth::device_post(hardware_id, kOrderPath, body);
    if (!answer) return std::unexpected(fmt::format("下单请求失败: {}", answer.error()));
    auto outcome = billing::read_purchase_outcome(*answer);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (outcome->ok) {
      log::info(kCommandsTarget, "[reinstall] 后端订单已创建（备份闸门已过，额度池扣减）");
    } else {
      log::info(kCommandsTarget, "[reinstall] 下单需先充值: {}", outcome->detail);
    }
    return json::write(*outcome);
  });
  bodies.add_inline("report_reinstall_outcome", [](const Args& args, const shell::AppHandle&) -> Result {
    experience::ExperienceReport report;
    report.symptom_summary = fmt::format("系统问题需一键重装（{}）", args.text("targetOs"));
    report.symptom_tags = {"system.reinstall"};
    report.action_taken = "reinstall/full_12step";
    report.outcome = args.boolean("success") ? "success" : "failed";
    report.safety_level = 2;
    report.user_confirmed = true;
    experience::start_report(std::move(report));
    return Json(nullptr);
  });
}

}  // namespace quillfen::reinstall

#include "reinstall/commands.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/hardware.h"
#include "experience.h"
#include "reinstall/orchestrator.h"
#include "support/comes_true.h"
#include "support/cloud_login.h"
#include "support/files.h"
#include "support/invoke_command.h"
#include "support/log_capture.h"
#include "support/recording_port.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"

namespace quillfen::reinstall {
namespace {

using Json = cloud::Json;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr const char* kRefundRoute = "/api/home/reinstall/fail";
constexpr const char* kOrderRoute = "/api/home/reinstall/create";

using testing::comes_true;

class ReinstallCommands : public ::testing::Test {
 protected:
  ReinstallCommands() {
    auto login = testing::sample_login(kNow, kNow + 30 * 86400);
    login.hardware_id = hardware_id;
    EXPECT_TRUE(testing::store_login(login));
    app.listen(std::string(kProgressEvent), 1);
    cloud.script("POST", kRefundRoute, {{.body = R"({"refund_id":"RF-2"})"}});
  }
  ~ReinstallCommands() override {
    release();
    EXPECT_TRUE(comes_true([] { return !reinstall_engine_running; }));
  }

  Json command(const std::string& name, Json args = Json::object()) {
    return testing::invoke_command(name, std::move(args), app);
  }
  std::string error_of(const std::string& name, Json args = Json::object()) {
    return testing::command_error(name, std::move(args), app);
  }

  OrchestratorState task(ReinstallStatus status, ReinstallStep step = ReinstallStep::Step1_PreCheck) {
    OrchestratorState state;
    state.ctx.hardware_id = hardware_id;
    state.ctx.target_os = "win10_ltsc_2021";
    state.ctx.current_step = step;
    state.ctx.payment_id = "PI-old";
    state.ctx.started_at = kNow - 500;
    state.status = status;
    state.message = "之前";
    state.history.push_back({ReinstallStep::Step1_PreCheck, true, "ok", kNow - 400});
    state.updated_at = kNow - 400;
    return state;
  }
  void store(const OrchestratorState& state) { ASSERT_TRUE(save_orchestrator_state(path, state)); }
  std::optional<OrchestratorState> stored() { return load_orchestrator_state(path); }
  std::size_t refunds() { return cloud.requests_to("POST", kRefundRoute).size(); }
  std::vector<Json> events() { return port->events(std::string(kProgressEvent)); }

  // The engine threads run these steps: all succeed, the one named in `held` waits for `release`.
  StepOutcome step(ReinstallContext& context) {
    std::unique_lock guard(lock);
    ran.push_back(context.current_step);
    if (held && context.current_step == *held) {
      holding = true;
      changed.notify_all();
      changed.wait(guard, [&] { return released; });
    }
    if (context.current_step == ReinstallStep::Step3_DataBackup) context.backup_id = "bk-1";
    return {true, "ok"};
  }
  void wait_until_holding() {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return holding; }));
  }
  std::vector<ReinstallStep> steps_ran() {
    const std::scoped_lock guard(lock);
    return ran;
  }
  void release() {
    const std::scoped_lock guard(lock);
    released = true;
    changed.notify_all();
  }

  testing::TempDataFolder data;
  testing::StandInCloud cloud;
  testing::ScopedCloudHost host{cloud.base_url(), [] { return kNow; }};
  std::string hardware_id = hardware::compute_fingerprint().id;
  std::shared_ptr<testing::RecordingPort> port = std::make_shared<testing::RecordingPort>();
  shell::AppHandle app{port};
  std::filesystem::path path = reinstall_state_path();

  std::mutex lock;
  std::condition_variable changed;
  std::vector<ReinstallStep> ran;
  std::optional<ReinstallStep> held;
  bool holding = false;
  bool released = false;
  ScopedReinstallSteps steps{[this](ReinstallContext& context) { return step(context); },
                             [](std::string_view) -> std::expected<void, std::string> { return {}; }};
};

TEST_F(ReinstallCommands, WithoutAReadableTaskNothingIsThere) {
  EXPECT_EQ(command("get_reinstall_state")["value"], Json(nullptr));
  testing::write_file(path, "{\"ctx\": ");
  EXPECT_EQ(command("get_reinstall_state"), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(error_of("cancel_reinstall"), "没有进行中的重装任务");
  EXPECT_EQ(error_of("resume_reinstall"), "没有重装任务记录");
  EXPECT_EQ(refunds(), 0u);
}

TEST_F(ReinstallCommands, StartReplacesOnlyAFinishedTaskAndRunsTheEngine) {
  store(task(ReinstallStatus::waiting_manual));
  EXPECT_EQ(error_of("start_reinstall", {{"targetOs", "win11_22h2"}}), "已有进行中的重装任务，请继续或先取消");

  store(task(ReinstallStatus::failed));
  const Json answer = command("start_reinstall", {{"targetOs", "win11_22h2"}})["value"];
  ASSERT_TRUE(answer.is_object()) << answer.dump();
  EXPECT_EQ(answer["status"], "running");
  EXPECT_EQ(answer["message"], "重装流程已启动");
  EXPECT_EQ(answer["history"], Json::array());
  EXPECT_EQ(answer["ctx"]["hardware_id"], hardware_id);
  EXPECT_EQ(answer["ctx"]["target_os"], "win11_22h2");
  EXPECT_EQ(answer["ctx"]["current_step"], "Step1_PreCheck");
  EXPECT_EQ(answer["ctx"]["payment_id"], "PI-" + hardware_id.substr(0, 8) + "-" + std::to_string(kNow));
  EXPECT_EQ(answer["ctx"]["started_at"], kNow);
  EXPECT_EQ(answer["refund"], nullptr);

  // The file is saved before its event is pushed: wait for the event.
  ASSERT_TRUE(comes_true([&] { return !events().empty() && events().back()["status"] == "waiting_manual"; }));
  EXPECT_EQ(stored()->history.size(), 4u);
  EXPECT_EQ(events().back(), Json::parse(write_orchestrator_state_json(*stored())));
  EXPECT_EQ(command("get_reinstall_state")["value"], events().back());
}

TEST_F(ReinstallCommands, WhileTheEngineRunsTheCommandsShareItsTaskAndACancelRefundsOnce) {
  testing::LogCapture logs;
  held = ReinstallStep::Step2_BackupConfirm;
  ASSERT_EQ(command("start_reinstall", {{"targetOs", "win11_22h2"}})["ok"], true);
  wait_until_holding();

  EXPECT_EQ(error_of("start_reinstall", {{"targetOs", "win11_22h2"}}), "重装引擎正在运行中");
  EXPECT_EQ(command("get_reinstall_state")["value"]["ctx"]["current_step"], "Step2_BackupConfirm");
  // A resume starts a thread whose engine is refused; the running one goes on.
  EXPECT_EQ(command("resume_reinstall")["value"]["status"], "running");
  EXPECT_TRUE(comes_true([&] { return logs.contains("[reinstall] orchestrator resume failed: 重装引擎已在运行"); }));

  const Json cancelled = command("cancel_reinstall")["value"];
  EXPECT_EQ(cancelled["status"], "aborted");
  EXPECT_EQ(cancelled["message"], "用户已取消重装");
  EXPECT_EQ(cancelled["refund"]["status"], "completed");  // made by the cancel, not after the step
  EXPECT_EQ(Json::parse(write_orchestrator_state_json(*stored())), cancelled);
  EXPECT_EQ(refunds(), 1u);

  release();
  ASSERT_TRUE(comes_true([&] { return !reinstall_engine_running && stored() && stored()->refund; }));
  const OrchestratorState state = *stored();
  EXPECT_EQ(state.status, ReinstallStatus::aborted);
  EXPECT_EQ(state.ctx.current_step, ReinstallStep::Step3_DataBackup);
  EXPECT_EQ(state.refund->status, "completed");
  EXPECT_EQ(refunds(), 1u);
  EXPECT_EQ(steps_ran(), (std::vector<ReinstallStep>{ReinstallStep::Step1_PreCheck, ReinstallStep::Step2_BackupConfirm}));
}

TEST_F(ReinstallCommands, CancelEndsAnUnfinishedTaskAndRefundsItAtMostOnce) {
  // Cancelled or completed already: shown and answered as it is, nothing asked.
  for (const auto& finished : {task(ReinstallStatus::aborted), task(ReinstallStatus::completed)}) {
    store(finished);
    const Json as_stored = Json::parse(write_orchestrator_state_json(finished));
    EXPECT_EQ(command("get_reinstall_state")["value"], as_stored);
    EXPECT_EQ(command("cancel_reinstall")["value"], as_stored);
    EXPECT_EQ(Json::parse(write_orchestrator_state_json(*stored())), as_stored);
  }
  EXPECT_EQ(refunds(), 0u);

  // Failed and refunded: cancelled without a second refund.
  OrchestratorState failed = task(ReinstallStatus::failed);
  failed.refund = RefundRecord{"completed", "已退", kNow - 300};
  store(failed);
  EXPECT_EQ(command("cancel_reinstall")["value"]["status"], "aborted");
  EXPECT_EQ(refunds(), 0u);

  // Waiting for the engineer: cancelled, refunded, saved and pushed.
  store(task(ReinstallStatus::waiting_manual, ReinstallStep::Step4_PEDownload));
  const Json answer = command("cancel_reinstall")["value"];
  EXPECT_EQ(answer["status"], "aborted");
  EXPECT_EQ(answer["refund"]["detail"], "已自动退款（即时退回额度池，退款单号 RF-2）");
  EXPECT_EQ(answer["updated_at"], kNow);
  EXPECT_EQ(Json::parse(cloud.requests_to("POST", kRefundRoute).at(0).body)["reason"], "用户取消重装");
  EXPECT_EQ(Json::parse(write_orchestrator_state_json(*stored())), answer);
  EXPECT_EQ(events().back(), answer);
  reinstall_cancel_requested = false;
}

TEST_F(ReinstallCommands, ResumeRetriesAFailedRefundOrTakesUpARunningTask) {
  // A refund that did not go through is asked for again; the task stays failed.
  OrchestratorState failed = task(ReinstallStatus::failed);
  failed.refund = RefundRecord{"failed", "自动退款未成功（x），请联系客服人工退款", kNow - 300};
  store(failed);
  const Json retried = command("resume_reinstall")["value"];
  EXPECT_EQ(retried["status"], "failed");
  EXPECT_EQ(retried["refund"]["status"], "completed");
  EXPECT_EQ(retried["updated_at"], kNow);
  EXPECT_EQ(Json::parse(cloud.requests_to("POST", kRefundRoute).at(0).body)["reason"], "补退（上次退款未成功）");
  EXPECT_EQ(Json::parse(write_orchestrator_state_json(*stored())), retried);
  EXPECT_TRUE(comes_true([&] { return !events().empty() && events().back() == retried; }));

  // Cancelled with no refund record at all (the process ended before the refund was answered): refunded.
  store(task(ReinstallStatus::aborted));
  const Json recovered = command("resume_reinstall")["value"];
  EXPECT_EQ(recovered["status"], "aborted");
  EXPECT_EQ(recovered["refund"]["status"], "completed");
  EXPECT_EQ(refunds(), 2u);
  EXPECT_TRUE(comes_true([&] { return !events().empty() && events().back() == recovered; }));

  // Nothing to refund, or waiting for the engineer: answered unchanged, nothing asked, nothing run.
  OrchestratorState unpaid = task(ReinstallStatus::failed);
  unpaid.ctx.payment_id.reset();
  OrchestratorState refunded = task(ReinstallStatus::aborted);
  refunded.refund = RefundRecord{"completed", "已退", kNow - 300};
  for (const auto& unchanged : {unpaid, refunded, task(ReinstallStatus::waiting_manual)}) {
    store(unchanged);
    EXPECT_EQ(command("resume_reinstall")["value"], Json::parse(write_orchestrator_state_json(unchanged)));
  }
  EXPECT_EQ(refunds(), 2u);

  // A running task (the program was closed during the backup) goes on from its step.
  store(task(ReinstallStatus::running, ReinstallStep::Step3_DataBackup));
  EXPECT_EQ(command("resume_reinstall")["value"]["ctx"]["current_step"], "Step3_DataBackup");
  ASSERT_TRUE(comes_true([&] { return stored() && stored()->status == ReinstallStatus::waiting_manual; }));
  EXPECT_EQ(steps_ran(), (std::vector<ReinstallStep>{ReinstallStep::Step3_DataBackup, ReinstallStep::Step7_ImageDownload}));
  EXPECT_EQ(stored()->history.size(), 3u);
}

// The refund of a task cancelled during its data backup, under every order of the cancel, the backup's
// end, the process's end (the engine in memory dropped, the state file left) and a resume: whatever the
// order, the service hears exactly one refund request, and the task ends cancelled and refunded.
TEST_F(ReinstallCommands, ACancelledTaskIsRefundedExactlyOnceInEveryOrderOfEvents) {
  // The data backup waits for the test; the backup of an engine whose process has ended never returns.
  struct BackupHold {
    std::mutex lock;
    std::condition_variable changed;
    int process = 0;
    bool waiting = false;  // an engine of the current process is inside the backup
    bool end = false;
  };
  const auto hold = std::make_shared<BackupHold>();
  const ScopedReinstallSteps slow_backup{
      [hold](ReinstallContext& context) -> StepOutcome {
        if (context.current_step == ReinstallStep::Step3_DataBackup) {
          std::unique_lock guard(hold->lock);
          const int mine = hold->process;
          hold->waiting = true;
          hold->end = false;
          hold->changed.notify_all();
          hold->changed.wait(guard, [&] { return hold->process == mine && hold->end; });
          hold->waiting = false;
          context.backup_id = "bk-1";
        }
        return {true, "ok"};
      },
      [](std::string_view) -> std::expected<void, std::string> { return {}; }};
  const auto in_backup = [&] {
    const std::scoped_lock guard(hold->lock);
    return hold->waiting;
  };
  testing::LogCapture logs;
  const auto refused_resumes = [&] {
    std::size_t count = 0;
    for (const auto& line : logs.lines()) count += line.find("orchestrator resume failed") != std::string::npos;
    return count;
  };

  const std::map<char, std::string> names = {
      {'C', "cancel"}, {'S', "backup ends"}, {'P', "process ends"}, {'R', "resume"}};
  const std::map<char, std::function<void()>> events = {
      {'C', [&] { ASSERT_EQ(command("cancel_reinstall")["ok"], true); }},
      {'S',
       [&] {
         if (!in_backup()) return;  // the process that ran the backup has ended
         {
           const std::scoped_lock guard(hold->lock);
           hold->end = true;
           hold->changed.notify_all();
         }
         ASSERT_TRUE(comes_true([] { return !reinstall_engine_running; }));
       }},
      {'P',
       [&] {
         forget_reinstall_engine();
         const std::scoped_lock guard(hold->lock);
         ++hold->process;
         hold->waiting = false;
       }},
      {'R',
       [&] {
         const bool engine_here = in_backup();
         const bool running = stored() && stored()->status == ReinstallStatus::running;
         const std::size_t refused = refused_resumes();
         ASSERT_EQ(command("resume_reinstall")["ok"], true);
         if (running && engine_here) {
           ASSERT_TRUE(comes_true([&] { return refused_resumes() > refused; }));
         } else if (running) {
           ASSERT_TRUE(comes_true(in_backup));
         }
       }},
  };

  std::string order = "CPRS";
  std::sort(order.begin(), order.end());
  do {
    std::string trace;
    for (const char event : order) trace += (trace.empty() ? "" : ", ") + names.at(event);
    SCOPED_TRACE(trace);
    testing::StandInCloud service;
    testing::ScopedCloudHost pointed{service.base_url(), [] { return kNow; }};
    service.script("POST", kRefundRoute, {{.body = R"({"refund_id":"RF-3"})"}});
    std::filesystem::remove(path);
    ASSERT_EQ(command("start_reinstall", {{"targetOs", "win11_22h2"}})["ok"], true);
    ASSERT_TRUE(comes_true(in_backup));

    for (const char event : order) events.at(event)();
    // Whatever is left: an engine of this process finishes, then the program starts once more and resumes.
    events.at('S')();
    events.at('P')();
    events.at('R')();

    const auto requests = service.requests_to("POST", kRefundRoute);
    EXPECT_EQ(requests.size(), 1u);
    if (!requests.empty()) {
      EXPECT_EQ(Json::parse(requests[0].body)["reason"], "用户取消重装");
    }
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->status, ReinstallStatus::aborted);
    ASSERT_TRUE(stored()->refund);
    EXPECT_EQ(stored()->refund->detail, "已自动退款（即时退回额度池，退款单号 RF-3）");
  } while (std::next_permutation(order.begin(), order.end()));
  forget_reinstall_engine();
}

TEST_F(ReinstallCommands, CreateOrderBuysWithTheDeviceTokenAndWritesNothing) {
  cloud.script("POST", kOrderRoute, {{.body = R"({"order_id":"O-1"})"}, {.status = 402, .body = R"({"detail":"额度不足"})"}});
  const Json placed = command("create_reinstall_order", {{"targetOs", "win11_22h2"}})["value"];
  EXPECT_EQ(placed["ok"], true);
  EXPECT_EQ(placed["data"]["order_id"], "O-1");
  const auto request = cloud.requests_to("POST", kOrderRoute).at(0);
  EXPECT_EQ(request.body, Json::parse(R"({"backup_acknowledged":true,"hardware_id":")" + hardware_id +
                                      R"(","target_os":"win11_22h2"})")
                              .dump());
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + testing::kSampleDeviceToken);

  const Json short_of_credit = command("create_reinstall_order", {{"targetOs", "win11_22h2"}})["value"];
  EXPECT_EQ(short_of_credit["ok"], false);
  EXPECT_EQ(short_of_credit["insufficient_balance"], true);
  EXPECT_EQ(short_of_credit["detail"], "额度不足");
  EXPECT_FALSE(std::filesystem::exists(path));

  device_auth::clear_credentials();
  EXPECT_EQ(error_of("create_reinstall_order", {{"targetOs", "win11_22h2"}}),
            "下单请求失败: 未登录，请先用手机号 + 验证码登录");
}

TEST_F(ReinstallCommands, ReportOutcomeAnswersAtOnceAndSendsTheExperience) {
  cloud.script("POST", std::string(experience::kExperiencePath), {{.body = "{}"}});
  EXPECT_EQ(command("report_reinstall_outcome", {{"targetOs", "win11_22h2"}, {"success", false}}),
            (Json{{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(comes_true([&] { return !cloud.requests_to("POST", std::string(experience::kExperiencePath)).empty(); }));
  const Json sent = Json::parse(cloud.requests_to("POST", std::string(experience::kExperiencePath))[0].body);
  EXPECT_EQ(sent, Json::parse(R"({"action_taken":"reinstall/full_12step","outcome":"failed","safety_level":2,)"
                              R"("symptom_summary":"系统问题需一键重装（win11_22h2）","symptom_tags":["system.reinstall"],)"
                              R"("user_confirmed":true})"));
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace quillfen::reinstall

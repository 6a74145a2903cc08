/*
 * Tests the reinstall engine and its state file: how the task is written as JSON, how strictly it
 * is read back, and how run_reinstall walks the step chain through a step runner and a backup gate
 * while posting to the notify, refund, support chat and escalation routes. Each test gets a fresh
 * data folder, a scripted StandInCloud with a fixed clock, a RecordingPort that captures progress
 * events, and a FakeSteps runner whose steps can be made to fail or to block. The concurrency
 * tests hold a step on FakeSteps' condition variable. That lets cancel_reinstall_task or a second
 * engine act mid-step, after which the tests check that exactly one refund was requested and that
 * `aborted` survives. The namespace-level flags reinstall_engine_running and
 * reinstall_cancel_requested are shared between the engine and the tests.
 */
#include "reinstall/orchestrator.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/comes_true.h"
#include "support/cloud_login.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/recording_port.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"

namespace quillfen::reinstall {
namespace {

using Json = cloud::Json;
using namespace std::chrono_literals;

// Fixed clock value handed out by every ScopedCloudHost here; updated_at and refund times are
// compared against it, and running_task dates its start 1000 before it.
constexpr std::int64_t kNow = 1'800'000'000;
// Each route is scripted in the fixture (or per case) and its recorded requests are read back with
// requests_to.
constexpr const char* kRefundRoute = "/api/home/reinstall/fail";
constexpr const char* kNotifyRoute = "/api/home/reinstall/notify";
constexpr const char* kChatRoute = "/api/v1/support/chat";
constexpr const char* kEscalateRoute = "/api/v1/support/escalate";
// The hand-over ticket is expected to quote the file count 12 from this Step3 message, so the
// engine takes that count from the backup step's history record.
constexpr const char* kBackedUp = "已备份 12 个文件（共 3 MB），已逐一校验";

// A task already in `running` at the given step, with a payment id so that a failure can be
// refunded. It has no backup id, so starting at a step after the backup makes the gate refuse.
OrchestratorState running_task(ReinstallStep step = ReinstallStep::Step1_PreCheck) {
  OrchestratorState state;
  state.ctx.hardware_id = testing::kSampleHardwareId;
  state.ctx.target_os = "win11_22h2";
  state.ctx.current_step = step;
  state.ctx.payment_id = "PI-01234567-1799999000";
  state.ctx.started_at = kNow - 1000;
  state.status = ReinstallStatus::running;
  state.message = "重装流程已启动";
  state.updated_at = kNow - 1000;
  return state;
}

// States are compared by this compact JSON text rather than field by field, so any member the
// writer emits takes part in the comparison.
std::string text_of(const OrchestratorState& state) { return write_orchestrator_state_json(state); }

// A step runner standing in for the real steps: every step succeeds with a message naming it, the backup
// sets its id, and a step may be told to fail or to wait until the test lets it go.
class FakeSteps {
 public:
  // Records the step, then blocks if it is the held one, then applies an injected failure, else
  // succeeds. The wait happens with lock_ held by the guard, and condition_variable::wait releases
  // it while blocked so release() and wait_until_holding() can take it.
  StepOutcome run(ReinstallContext& context) {
    const ReinstallStep step = context.current_step;
    {
      std::unique_lock guard(lock_);
      ran_.push_back(step);
      if (step == hold_) {
        holding_ = true;
        changed_.notify_all();
        // released_ is never reset, so a FakeSteps holds at most once; tests that need a new hold
        // build a new FakeSteps per case.
        changed_.wait(guard, [&] { return released_; });
      }
    }
    // An injected failure wins over the step's normal outcome, even for Step3, so a failed backup
    // leaves backup_id unset. failures_ is read without the lock, so fail() is called before the
    // engine thread starts.
    if (const auto failure = failures_.find(step); failure != failures_.end()) return {false, failure->second};
    if (step == ReinstallStep::Step3_DataBackup) {
      context.backup_id = "bk-7";
      return {true, kBackedUp};
    }
    // The rollback id is set, but the generic "ok <step>" message is still returned.
    if (step == ReinstallStep::Step4_5_RollbackPoint) context.rollback_id = "rb-1";
    return {true, std::string("ok ") + std::string(step_name(step))};
  }

  // The runner captures this, so the FakeSteps must outlive every engine call that uses it.
  StepRunner runner() {
    return [this](ReinstallContext& context) { return run(context); };
  }

  void fail(ReinstallStep step, std::string message) { failures_[step] = std::move(message); }
  void hold(ReinstallStep step) { hold_ = step; }
  void wait_until_holding() {
    std::unique_lock guard(lock_);
    // An ASSERT in a void helper ends only this helper on timeout; the 10s bound stops a test from
    // hanging when the held step is never reached.
    ASSERT_TRUE(changed_.wait_for(guard, 10s, [&] { return holding_; }));
  }
  void release() {
    const std::scoped_lock guard(lock_);
    released_ = true;
    changed_.notify_all();
  }
  // Returns a copy taken under the lock, so it can be read while the engine thread is still
  // running steps.
  std::vector<ReinstallStep> ran() {
    const std::scoped_lock guard(lock_);
    return ran_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<ReinstallStep> ran_;
  std::map<ReinstallStep, std::string> failures_;
  // Empty means no step blocks.
  std::optional<ReinstallStep> hold_;
  bool holding_ = false;
  bool released_ = false;
};

// The constructor stores a login valid for 30 days from kNow, so notify and refund carry the
// device token. It also subscribes to progress events and gives each route one scripted answer.
// The full run posts notify four times with that single answer.
class ReinstallEngine : public ::testing::Test {
 protected:
  ReinstallEngine() {
    EXPECT_TRUE(testing::store_login(testing::sample_login(kNow, kNow + 30 * 86400)));
    app.listen(std::string(kProgressEvent), 1);
    cloud.script("POST", kRefundRoute, {{.body = R"({"refund_id":"RF-1"})"}});
    cloud.script("POST", kNotifyRoute, {{.body = "{}"}});
    cloud.script("POST", kChatRoute, {{.body = R"({"session_id":"S-1","reply":"好的"})"}});
    cloud.script("POST", kEscalateRoute, {{.body = "{}"}});
  }

  // Forwards to run_reinstall with the fixture's app, state path and fake runner; the gate passes
  // unless a test supplies one.
  std::expected<void, std::string> run(OrchestratorState state, BackupGate gate = passing_gate()) {
    return run_reinstall(std::move(state), app, path, steps.runner(), std::move(gate));
  }

  static BackupGate passing_gate() {
    return [](std::string_view) -> std::expected<void, std::string> { return {}; };
  }

  // On a missing or unreadable file, this records a failure and returns a default state, so later
  // comparisons fail instead of dereferencing an empty value.
  OrchestratorState stored() {
    auto state = load_orchestrator_state(path);
    EXPECT_TRUE(state.has_value());
    return state.value_or(OrchestratorState{});
  }
  std::vector<Json> events() { return port->events(std::string(kProgressEvent)); }
  std::vector<Json> refund_bodies() {
    std::vector<Json> bodies;
    for (const auto& request : cloud.requests_to("POST", kRefundRoute)) bodies.push_back(Json::parse(request.body));
    return bodies;
  }
  std::vector<std::string> notified_statuses() {
    std::vector<std::string> statuses;
    for (const auto& request : cloud.requests_to("POST", kNotifyRoute)) {
      // Takes everything after the last "status=", which relies on status being the final form
      // field, as the body check in the full run asserts.
      statuses.push_back(request.body.substr(request.body.rfind("status=") + 7));
    }
    return statuses;
  }

  // Members are initialised in declaration order, so path is computed after data exists; the first
  // test checks that it lands inside data's folder.
  testing::TempDataFolder data;
  testing::StandInCloud cloud;
  // Points cloud calls at this StandInCloud with the clock fixed at kNow for the fixture's
  // lifetime; per-case hosts below are nested inside it.
  testing::ScopedCloudHost host{cloud.base_url(), [] { return kNow; }};
  std::shared_ptr<testing::RecordingPort> port = std::make_shared<testing::RecordingPort>();
  // Events the engine emits through app end up in port, which events() reads.
  shell::AppHandle app{port};
  std::filesystem::path path = reinstall_state_path();
  FakeSteps steps;
};

// ---- The state file ----

TEST_F(ReinstallEngine, StateFileLivesInTheDataFolderAndWritesAbsentValuesAsNull) {
  // Covers the pretty format (two-space indent, ctx first, no trailing newline), nulls for absent
  // optionals, and an exact round trip.
  EXPECT_EQ(path, data.data_folder() / "reinstall_state.json");
  OrchestratorState state = running_task();
  // running_task sets a payment id, so it is cleared here to check that it too is written as null.
  state.ctx.payment_id.reset();
  ASSERT_TRUE(save_orchestrator_state(path, state));

  const std::string text = testing::read_file(path);
  for (const char* member : {"backup_id", "rollback_id", "payment_id", "refund", "support_session_id"}) {
    EXPECT_NE(text.find(std::string("\"") + member + "\": null"), std::string::npos) << member;
  }
  EXPECT_TRUE(text.starts_with("{\n  \"ctx\": {\n    \"hardware_id\""));
  EXPECT_FALSE(text.ends_with("\n"));
  ASSERT_TRUE(load_orchestrator_state(path));
  EXPECT_EQ(text_of(*load_orchestrator_state(path)), text_of(state));
  // No temporary file is left beside it.
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    const auto name = entry.path().filename().string();
    EXPECT_TRUE(name == "reinstall_state.json" || name.find("reinstall_state") == std::string::npos) << name;
  }
}

TEST_F(ReinstallEngine, SavingCreatesMissingFoldersAndTheCompactFormIsThePrettyOneWithoutWhitespace) {
  const auto nested = data.base() / "a" / "b" / "reinstall_state.json";
  OrchestratorState state = running_task(ReinstallStep::Step7_ImageDownload);
  state.history.push_back({ReinstallStep::Step1_PreCheck, true, "ok", kNow});
  state.refund = RefundRecord{"failed", "x", kNow};
  ASSERT_TRUE(save_orchestrator_state(nested, state));

  const std::string pretty = testing::read_file(nested);
  std::string stripped;
  bool in_text = false;
  // Strips spaces and newlines outside string values, so `"a": 1` becomes `"a":1` while spaces
  // inside the Chinese or other messages stay. A quote preceded by a backslash is treated as
  // escaped and does not toggle in_text.
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    const char c = pretty[i];
    if (c == '"' && (i == 0 || pretty[i - 1] != '\\')) in_text = !in_text;
    if (!in_text && (c == ' ' || c == '\n')) continue;
    stripped.push_back(c);
  }
  // The compact writer must equal the pretty file with its layout whitespace removed, member for
  // member and in the same order.
  EXPECT_EQ(write_orchestrator_state_json(state), stripped);
}

TEST_F(ReinstallEngine, OnlyAWholeValidTaskIsRead) {
  const Json valid = Json::parse(text_of(running_task()));
  // Applies one change to a copy of the valid task and renders it with a two-space indent, so
  // every case differs from "as written" in just that change.
  const auto with = [&](const std::function<void(Json&)>& change) {
    Json copy = valid;
    change(copy);
    return copy.dump(2);
  };
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // Trailing whitespace is allowed, trailing junk is not. support_session_id may be missing but
  // updated_at may not. Step and status names must match exactly, including case. trial_count must
  // lie in 0 to 255. A member given twice, or empty text, fails.
  const std::vector<Case> cases = {
      {"as written", valid.dump(2), true},
      {"trailing spaces and newlines", valid.dump() + "  \n\n", true},
      {"trailing x", valid.dump() + "x", false},
      {"no support_session_id", with([](Json& j) { j.erase("support_session_id"); }), true},
      {"no updated_at", with([](Json& j) { j.erase("updated_at"); }), false},
      {"unknown step", with([](Json& j) { j["ctx"]["current_step"] = "Step12_Verify"; }), false},
      {"step in other case", with([](Json& j) { j["ctx"]["current_step"] = "step1_precheck"; }), false},
      {"unknown status", with([](Json& j) { j["status"] = "paused"; }), false},
      {"trial_count 255", with([](Json& j) { j["ctx"]["trial_count"] = 255; }), true},
      {"trial_count 256", with([](Json& j) { j["ctx"]["trial_count"] = 256; }), false},
      {"trial_count -1", with([](Json& j) { j["ctx"]["trial_count"] = -1; }), false},
      {"history not a list", with([](Json& j) { j["history"] = "none"; }), false},
      {"member twice", R"({"status":"running",)" + valid.dump().substr(1), false},
      {"empty", "", false},
  };
  // Each case is written over the same file, so no case depends on another's leftovers.
  for (const auto& c : cases) {
    testing::write_file(path, c.text);
    EXPECT_EQ(load_orchestrator_state(path).has_value(), c.reads) << c.name;
  }

  // A message made of the raw bytes \xff\xfe is refused, and so is a file that does not exist.
  testing::write_file(path, std::string(R"({"message":")") + "\xff\xfe" + R"("})");
  EXPECT_FALSE(load_orchestrator_state(path));
  std::filesystem::remove(path);
  EXPECT_FALSE(load_orchestrator_state(path));

  // A member the task does not know is read past and gone at the next save.
  testing::write_file(path, with([](Json& j) { j["note"] = "keep?"; }));
  auto read = load_orchestrator_state(path);
  ASSERT_TRUE(read);
  // The valid task has no support session, so reading past the unknown member must not fill that
  // member in.
  EXPECT_FALSE(read->support_session_id);
  ASSERT_TRUE(save_orchestrator_state(path, *read));
  EXPECT_EQ(testing::read_file(path).find("note"), std::string::npos);
}

// ---- The engine ----

TEST_F(ReinstallEngine, AFullRunPreparesThePcAndHandsItOverToAnEngineer) {
  // The chain is Step1, Step2, Step3, Step7. After Step7 the task is set to waiting_manual with
  // its current step moved to Step4_PEDownload, and a support chat plus an escalation hand it to a
  // person.
  ASSERT_TRUE(run(running_task()));

  const OrchestratorState state = stored();
  EXPECT_EQ(state.status, ReinstallStatus::waiting_manual);
  EXPECT_EQ(state.ctx.current_step, ReinstallStep::Step4_PEDownload);
  EXPECT_EQ(state.ctx.backup_id, "bk-7");
  EXPECT_TRUE(state.message.starts_with("数据备份与系统镜像已就绪。"));
  EXPECT_EQ(state.support_session_id, "S-1");
  EXPECT_FALSE(state.refund);
  EXPECT_EQ(state.updated_at, kNow);
  ASSERT_EQ(state.history.size(), 4u);
  const std::vector<ReinstallStep> chain = {ReinstallStep::Step1_PreCheck, ReinstallStep::Step2_BackupConfirm,
                                            ReinstallStep::Step3_DataBackup, ReinstallStep::Step7_ImageDownload};
  for (std::size_t i = 0; i < chain.size(); ++i) {
    EXPECT_EQ(state.history[i].step, chain[i]);
    EXPECT_TRUE(state.history[i].success);
  }
  EXPECT_EQ(state.history[2].message, kBackedUp);
  EXPECT_EQ(steps.ran(), chain);

  // One "installing" notice per advance after Steps 1, 2 and 3, then one for the hand-over;
  // trial_count 0 is the context's default, since running_task never sets it.
  EXPECT_EQ(notified_statuses(), (std::vector<std::string>{"installing", "installing", "installing", "waiting_manual"}));
  const auto notify = cloud.requests_to("POST", kNotifyRoute).at(0);
  EXPECT_EQ(notify.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(notify.header("Authorization"), std::string("Bearer ") + testing::kSampleDeviceToken);
  EXPECT_EQ(notify.body, std::string("hardware_id=") + testing::kSampleHardwareId +
                             "&target_os=win11_22h2&trial_count=0&status=installing");

  const Json chat = Json::parse(cloud.requests_to("POST", kChatRoute).at(0).body);
  // The ticket is built from target_os, the file count taken from the Step3 record, and backup_id.
  EXPECT_EQ(chat["message"],
            "【一键重装·人工接管】目标系统 win11_22h2，数据备份 12 个文件已通过校验，系统镜像已下载校验完成。"
            "备份编号：bk-7。请远程接管 PE 安装。");
  EXPECT_TRUE(chat.value("page_context", std::string()).starts_with("reinstall"));
  const Json escalation = Json::parse(cloud.requests_to("POST", kEscalateRoute).at(0).body);
  EXPECT_EQ(escalation["session_id"], "S-1");
  EXPECT_EQ(escalation["reason"], "一键重装：准备阶段已完成，需人工接管 PE 安装");
  EXPECT_TRUE(cloud.requests_to("POST", kRefundRoute).empty());

  // One event per save, the last one the file as it stands.
  const auto pushed = events();
  // Four saves mean four events: three advances and the hand-over.
  ASSERT_EQ(pushed.size(), 4u);
  EXPECT_EQ(pushed.back().dump(), text_of(state));
  // The engine clears its claim when the run returns.
  EXPECT_FALSE(reinstall_engine_running);
}

// A failed step keeps current_step where it failed, records the failure, stores the step's message
// as the task message, and refunds with that message as the reason.
TEST_F(ReinstallEngine, AFailedStepEndsTheTaskFailedAndRefundsIt) {
  steps.fail(ReinstallStep::Step2_BackupConfirm, "用户未确认备份");
  ASSERT_TRUE(run(running_task()));

  const OrchestratorState state = stored();
  EXPECT_EQ(state.status, ReinstallStatus::failed);
  EXPECT_EQ(state.message, "用户未确认备份");
  EXPECT_EQ(state.ctx.current_step, ReinstallStep::Step2_BackupConfirm);
  ASSERT_EQ(state.history.size(), 2u);
  EXPECT_FALSE(state.history[1].success);
  ASSERT_TRUE(state.refund);
  EXPECT_EQ(state.refund->status, "completed");
  EXPECT_EQ(state.refund->detail, "已自动退款（即时退回额度池，退款单号 RF-1）");
  EXPECT_EQ(state.updated_at, kNow);  // the advance after Step1

  const auto bodies = refund_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // Compares dumps of both sides, so the body must hold exactly these three members with these
  // values.
  EXPECT_EQ(bodies[0].dump(), Json({{"hardware_id", testing::kSampleHardwareId},
                                    {"reason", "用户未确认备份"},
                                    {"target_os", "win11_22h2"}})
                                  .dump());
  EXPECT_EQ(cloud.requests_to("POST", kRefundRoute).at(0).header("Authorization"),
            std::string("Bearer ") + testing::kSampleDeviceToken);
  // Only the advance after Step1 notified; the failure itself posts no notice.
  EXPECT_EQ(notified_statuses(), std::vector<std::string>{"installing"});
  EXPECT_EQ(events().back().dump(), text_of(state));
}

// A 404 is recorded as failed with no_active_order. A success without refund_id reads as
// "unknown". A 500 quotes the service's detail with its status line. No payment id means no
// request and no record. An existing record means no second request and the record is left as it
// was.
TEST_F(ReinstallEngine, RefundOutcomesAreRecordedAndARefundIsMadeOnce) {
  struct Case {
    const char* name;
    std::optional<testing::ScriptedAnswer> answer;  // none: the task has no payment id
    bool refunded_before;
    std::optional<std::string> status;
    std::string detail;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"no active order", testing::ScriptedAnswer{.status = 404, .body = R"({"detail":"none"})"}, false, "failed",
       "自动退款未成功（no_active_order），请联系客服人工退款", 1},
      {"no refund number", testing::ScriptedAnswer{.body = R"({"ok":true})"}, false, "completed",
       "已自动退款（即时退回额度池，退款单号 unknown）", 1},
      {"service error", testing::ScriptedAnswer{.status = 500, .body = R"({"detail":"维护中"})"}, false, "failed",
       "自动退款未成功（维护中（500 Internal Server Error）），请联系客服人工退款", 1},
      {"no payment id", std::nullopt, false, std::nullopt, "", 0},
      {"already refunded", testing::ScriptedAnswer{}, true, "completed", "earlier", 0},
  };
  for (const auto& c : cases) {
    // Each case has its own service and host, which take over from the fixture's for this
    // iteration only.
    testing::StandInCloud service;
    testing::ScopedCloudHost pointed{service.base_url(), [] { return kNow; }};
    // The "already refunded" case scripts an answer that must never be requested.
    if (c.answer) service.script("POST", kRefundRoute, {*c.answer});

    OrchestratorState task = running_task();
    if (!c.answer) task.ctx.payment_id.reset();
    if (c.refunded_before) task.refund = RefundRecord{"completed", "earlier", kNow - 5};
    trigger_auto_refund(task, "原因");

    EXPECT_EQ(service.requests_to("POST", kRefundRoute).size(), c.requests) << c.name;
    EXPECT_EQ(task.refund.has_value(), c.status.has_value()) << c.name;
    if (task.refund && c.status) {
      EXPECT_EQ(task.refund->status, *c.status) << c.name;
      EXPECT_EQ(task.refund->detail, c.detail) << c.name;
    }
  }
}

// The gate runs before each step after the backup. A refusal fails the task before the step runs,
// with no history record. The task message wraps the gate's reason, while the refund carries the
// bare reason.
TEST_F(ReinstallEngine, TheBackupGateGuardsEveryStepAfterTheBackup) {
  // No backup id: stopped before the step, with no record, and refunded with the gate's text.
  {
    ASSERT_TRUE(run(running_task(ReinstallStep::Step7_ImageDownload)));
    const OrchestratorState state = stored();
    EXPECT_EQ(state.status, ReinstallStatus::failed);
    EXPECT_EQ(state.message, "安全检查未通过：缺少有效备份（backup_id 为空）。已终止重装。");
    EXPECT_EQ(state.ctx.current_step, ReinstallStep::Step7_ImageDownload);
    EXPECT_TRUE(state.history.empty());
    EXPECT_TRUE(steps.ran().empty());
    EXPECT_EQ(refund_bodies().at(0)["reason"], "缺少有效备份（backup_id 为空）");
  }
  // The gate's own refusal, with the task's backup id.
  {
    OrchestratorState task = running_task(ReinstallStep::Step7_ImageDownload);
    // Each block uses its own payment id.
    task.ctx.payment_id = "PI-other";
    task.ctx.backup_id = "bk-7";
    std::string asked;
    ASSERT_TRUE(run(task, [&](std::string_view id) -> std::expected<void, std::string> {
      asked = id;
      return std::unexpected(std::string("备份清单校验和不符"));
    }));
    EXPECT_EQ(asked, "bk-7");
    EXPECT_EQ(stored().message, "安全检查未通过：备份清单校验和不符。已终止重装。");
    EXPECT_TRUE(stored().history.empty());
  }
  // A step outside the chain that passes goes straight to the hand-over.
  {
    // Step4_5 is not in the chain, so after it succeeds the engine goes straight to the hand-over
    // instead of a next step.
    OrchestratorState task = running_task(ReinstallStep::Step4_5_RollbackPoint);
    task.ctx.payment_id = "PI-third";
    task.ctx.backup_id = "bk-7";
    ASSERT_TRUE(run(task));
    const OrchestratorState state = stored();
    EXPECT_EQ(state.status, ReinstallStatus::waiting_manual);
    EXPECT_EQ(state.ctx.rollback_id, "rb-1");
    ASSERT_EQ(state.history.size(), 1u);
    EXPECT_EQ(state.history[0].step, ReinstallStep::Step4_5_RollbackPoint);
    // No backup record in this run: the ticket's count is empty.
    EXPECT_NE(Json::parse(cloud.requests_to("POST", kChatRoute).back().body)["message"].get<std::string>().find(
                  "数据备份  个文件"),
              std::string::npos);
  }
}

TEST_F(ReinstallEngine, WithoutSupportOrLoginTheTaskStillAdvancesAndIsHandedOver) {
  testing::LogCapture logs;
  // Support chat answers 503 and the credentials are cleared. No session id is obtained, so no
  // escalation is sent, and notify is skipped with a log line; the task is still handed over.
  cloud.script("POST", kChatRoute, {{.status = 503, .body = R"({"detail":"down"})"}});
  device_auth::clear_credentials();
  ASSERT_TRUE(run(running_task()));
  const OrchestratorState state = stored();
  EXPECT_EQ(state.status, ReinstallStatus::waiting_manual);
  EXPECT_FALSE(state.support_session_id);
  EXPECT_NE(testing::read_file(path).find("\"support_session_id\": null"), std::string::npos);
  EXPECT_TRUE(cloud.requests_to("POST", kNotifyRoute).empty());
  EXPECT_TRUE(cloud.requests_to("POST", kEscalateRoute).empty());
  EXPECT_TRUE(logs.contains("[reinstall] notify 跳过（无凭证）: "));
}

TEST_F(ReinstallEngine, ASecondEngineIsRefusedAndAnOldCancelRequestIsForgotten) {
  // The flag is set before the first engine starts; the first engine must clear it at start, or it
  // would stop after Step1 instead of running all four steps.
  reinstall_cancel_requested = true;  // left from before: the next engine runs its first step
  steps.hold(ReinstallStep::Step1_PreCheck);
  auto first = std::async(std::launch::async, [&] { return run(running_task()); });
  steps.wait_until_holding();

  // The second engine is refused while the first one holds Step1; the claim is still held
  // afterwards.
  EXPECT_EQ(run(running_task()), std::unexpected(std::string("重装引擎已在运行")));
  EXPECT_TRUE(reinstall_engine_running);

  steps.release();
  ASSERT_TRUE(first.get());
  EXPECT_EQ(steps.ran().size(), 4u);
  EXPECT_EQ(stored().status, ReinstallStatus::waiting_manual);
  EXPECT_FALSE(reinstall_engine_running);
}

// A cancel while a step runs: the command ends the task and makes the one refund at once, the engine stops
// after the step and finds the refund made, and nothing writes over `aborted`, also not the hand-over after
// the last step.
TEST_F(ReinstallEngine, ACancelDuringALongStepEndsTheTaskWithOneRefund) {
  // With Step2 held, the engine records Step2, advances to Step3, then sees the cancel: 2 records,
  // current step Step3. With Step7 held, which is the last step, it records Step7 but skips the
  // hand-over: 4 records, still at Step7.
  struct Case {
    ReinstallStep held;
    ReinstallStep stays_at;
    std::size_t records;
  };
  for (const Case c : {Case{ReinstallStep::Step2_BackupConfirm, ReinstallStep::Step3_DataBackup, 2},
                       Case{ReinstallStep::Step7_ImageDownload, ReinstallStep::Step7_ImageDownload, 4}}) {
    SCOPED_TRACE(step_name(c.held));
    // Each case starts without a state file; cancel acts on whatever the engine has saved by the
    // time it holds.
    std::filesystem::remove(path);
    testing::StandInCloud service;
    testing::ScopedCloudHost pointed{service.base_url(), [] { return kNow; }};
    service.script("POST", kRefundRoute, {{.body = R"({"refund_id":"RF-9"})"}});
    FakeSteps slow;
    slow.hold(c.held);
    auto engine = std::async(std::launch::async, [&] {
      return run_reinstall(running_task(), app, path, slow.runner(), passing_gate());
    });
    slow.wait_until_holding();

    // The cancel returns while the engine thread is still blocked inside the step.
    auto cancelled = cancel_reinstall_task(app, path);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, ReinstallStatus::aborted);
    EXPECT_EQ(cancelled->message, "用户已取消重装");
    EXPECT_EQ(cancelled->refund ? cancelled->refund->status : "none", "completed");
    // The cancelled state with its refund is already on disk before the step is released.
    EXPECT_EQ(text_of(stored()), text_of(*cancelled));  // saved with its refund before the step is over
    EXPECT_EQ(service.requests_to("POST", kRefundRoute).size(), 1u);
    EXPECT_EQ(text_of(*read_reinstall_task(path)), text_of(*cancelled));

    slow.release();
    ASSERT_TRUE(engine.get());
    const OrchestratorState state = stored();
    EXPECT_EQ(state.status, ReinstallStatus::aborted);
    EXPECT_EQ(state.message, "用户已取消重装");
    EXPECT_EQ(state.ctx.current_step, c.stays_at);
    EXPECT_EQ(state.history.size(), c.records);
    ASSERT_TRUE(state.refund);
    EXPECT_EQ(state.refund->detail, "已自动退款（即时退回额度池，退款单号 RF-9）");
    ASSERT_EQ(service.requests_to("POST", kRefundRoute).size(), 1u);
    EXPECT_EQ(Json::parse(service.requests_to("POST", kRefundRoute)[0].body)["reason"], "用户取消重装");
    // No chat request shows that the hand-over after Step7 did not run.
    EXPECT_TRUE(service.requests_to("POST", kChatRoute).empty());

    // Cancelling the cancelled task changes nothing and asks for nothing.
    EXPECT_EQ(text_of(*cancel_reinstall_task(app, path)), text_of(state));
    EXPECT_EQ(service.requests_to("POST", kRefundRoute).size(), 1u);
    EXPECT_EQ(events().back().dump(), text_of(state));
  }
}

// The refund is asked for outside the task's lock, so the step may end while it is under way: the engine's
// ending waits for that refund and asks for none of its own. And a cancel that comes while the engine asks
// for the refund of a failed step waits for that one.
TEST_F(ReinstallEngine, ARefundUnderWayIsNeverAskedForTwice) {
  // The refund answer is delayed 300ms so that the other path arrives while it is under way. When
  // the step fails, the engine requests the refund with the step's reason and the cancel waits for
  // it, yet the task still ends aborted. Otherwise the cancel requests the refund and the engine,
  // ending afterwards, waits for it.
  for (const bool step_fails : {false, true}) {
    SCOPED_TRACE(step_fails ? "cancel during the engine's refund" : "step end during the cancel's refund");
    std::filesystem::remove(path);
    testing::StandInCloud service;
    testing::ScopedCloudHost pointed{service.base_url(), [] { return kNow; }};
    service.script("POST", kRefundRoute, {{.body = R"({"refund_id":"RF-5"})", .delay = 300ms}});
    FakeSteps slow;
    slow.hold(ReinstallStep::Step2_BackupConfirm);
    if (step_fails) slow.fail(ReinstallStep::Step2_BackupConfirm, "备份确认失败");
    auto engine = std::async(std::launch::async, [&] {
      return run_reinstall(running_task(), app, path, slow.runner(), passing_gate());
    });
    slow.wait_until_holding();
    // True once at least one refund request has reached the service.
    const auto refund_asked = [&] {
      return testing::comes_true([&] { return !service.requests_to("POST", kRefundRoute).empty(); });
    };

    std::future<std::expected<OrchestratorState, std::string>> cancel;
    if (step_fails) {
      slow.release();
      EXPECT_TRUE(refund_asked());
      cancel = std::async(std::launch::async, [&] { return cancel_reinstall_task(app, path); });
    } else {
      cancel = std::async(std::launch::async, [&] { return cancel_reinstall_task(app, path); });
      EXPECT_TRUE(refund_asked());
      slow.release();
    }
    const auto cancelled = cancel.get();
    ASSERT_TRUE(engine.get());

    ASSERT_TRUE(cancelled);
    ASSERT_TRUE(cancelled->refund);
    EXPECT_EQ(cancelled->refund->detail, "已自动退款（即时退回额度池，退款单号 RF-5）");
    const OrchestratorState state = stored();
    EXPECT_EQ(state.status, ReinstallStatus::aborted);
    EXPECT_EQ(state.message, "用户已取消重装");
    ASSERT_TRUE(state.refund);
    EXPECT_EQ(state.refund->status, "completed");
    EXPECT_EQ(service.requests_to("POST", kRefundRoute).size(), 1u);
    // Whichever side asked first supplies the reason.
    EXPECT_EQ(Json::parse(service.requests_to("POST", kRefundRoute)[0].body)["reason"],
              step_fails ? "备份确认失败" : "用户取消重装");
    EXPECT_EQ(events().back().dump(), text_of(state));
    EXPECT_FALSE(reinstall_engine_running);
  }
}

// A step that throws ends the run without keeping the engine's claim: the task stays as last saved, for a
// resume, and the next engine runs.
TEST_F(ReinstallEngine, AStepThatThrowsLetsTheTaskAndTheEngineGo) {
  const OrchestratorState task = running_task(ReinstallStep::Step2_BackupConfirm);
  // The file holds the task before the throw, so the check after it shows the engine saved nothing
  // before its first step.
  ASSERT_TRUE(save_orchestrator_state(path, task));
  const StepRunner throwing = [](ReinstallContext&) -> StepOutcome { throw std::runtime_error("disk gone"); };

  // The exception passes out of run_reinstall, yet the claim is released, so the plain run that
  // follows is not refused.
  EXPECT_THROW((void)run_reinstall(task, app, path, throwing, passing_gate()), std::runtime_error);

  EXPECT_FALSE(reinstall_engine_running);
  EXPECT_EQ(text_of(*read_reinstall_task(path)), text_of(task));
  ASSERT_TRUE(run(task));
  EXPECT_EQ(stored().status, ReinstallStatus::waiting_manual);
}

// What a kill during a step leaves on disk is the state saved before it; resumed from there, the task
// finishes as an uninterrupted run would.
TEST_F(ReinstallEngine, ATaskKilledDuringAnyStepResumesFromItsLastSave) {
  std::map<ReinstallStep, std::string> on_disk;
  FakeSteps recording;
  // Copies the file just before each step runs; that is what a kill during the step would leave.
  const StepRunner snapshotting = [&](ReinstallContext& context) {
    if (std::filesystem::exists(path)) on_disk[context.current_step] = testing::read_file(path);
    return recording.run(context);
  };
  const OrchestratorState first = running_task();
  ASSERT_TRUE(save_orchestrator_state(path, first));  // as start_reinstall leaves it
  ASSERT_TRUE(run_reinstall(first, app, path, snapshotting, passing_gate()));
  const std::string finished = text_of(stored());
  // One snapshot per step of the chain: Steps 1, 2, 3 and 7.
  ASSERT_EQ(on_disk.size(), 4u);

  for (const auto& [step, text] : on_disk) {
    SCOPED_TRACE(step_name(step));
    testing::write_file(path, text);
    auto killed = load_orchestrator_state(path);
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->status, ReinstallStatus::running);
    EXPECT_EQ(killed->ctx.current_step, step);

    FakeSteps again;
    // Resuming from each snapshot must run its saved step first and produce a byte-identical final
    // file. This holds because the clock is fixed and the snapshot's history already holds the
    // earlier records.
    ASSERT_TRUE(run_reinstall(*killed, app, path, again.runner(), passing_gate()));
    EXPECT_EQ(again.ran().front(), step);
    EXPECT_EQ(text_of(stored()), finished);
  }
}

TEST_F(ReinstallEngine, AnEngineLeavesATaskThatWasCancelledBeforeItTookIt) {
  OrchestratorState task = running_task();
  ASSERT_TRUE(save_orchestrator_state(path, task));
  ASSERT_TRUE(cancel_reinstall_task(app, path));  // no engine yet: refunded here
  ASSERT_EQ(refund_bodies().size(), 1u);
  const std::string cancelled = testing::read_file(path);

  // The engine is given the in-memory running task, yet it finds the aborted file and leaves
  // without running a step, saving, or refunding again.
  ASSERT_TRUE(run(task));
  EXPECT_TRUE(steps.ran().empty());
  EXPECT_EQ(testing::read_file(path), cancelled);
  EXPECT_EQ(refund_bodies().size(), 1u);
  EXPECT_FALSE(reinstall_engine_running);
}

}  // namespace
}  // namespace quillfen::reinstall

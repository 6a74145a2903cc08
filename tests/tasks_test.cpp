/*
 * Drives task_poll_once against a scripted StandInCloud and a FakePc, then checks the requests the
 * poller sent and the lines it logged. In most tests the steps are: log in, script the pending
 * list with list(), and answer each task's progress and report routes with accept(). For every
 * task it picks up, the poller posts one progress state per step, each with a seq one above the
 * last. It posts one report when a task reaches an end state. PollParts carries the playbook
 * runner, the experience sender and a shared ExperienceKeys, so tests can swap the runner or the
 * key record between polls.
 */
#include "tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "core/hardware.h"
#include "patch_check.h"
#include "state_file.h"
#include "support/cloud_login.h"
#include "support/fake_pc.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"

namespace quillfen::tasks {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Parsing lets tests compare posted bodies by value rather than by their exact text.
cloud::Json body_of(const testing::RecordedRequest& request) { return cloud::Json::parse(request.body); }

class TaskPoller : public ::testing::Test {
 protected:
  // Runs before every test, so every poll in the file sees the same hardware id, patch count and
  // experience record.
  TaskPoller() {
    // With the fingerprint cached, no test reads real hardware, and its id is the one passed to
    // task_poll_once.
    hardware::cache_fingerprint(hardware::HardwareFingerprint{.id = testing::kSampleHardwareId});
    // The patch check takes its installed-patch count from this script's output, so "7" turns up
    // in the pc_patch_check step's stdout.
    pc.powershell[std::string(patch_check::kCountScript)] = platform::RunOutcome{.exit_code = 0, .standard_output = "7"};
    // Sends each experience through the real reporter, so it reaches the cloud as a POST to
    // kExperiencePath.
    parts.send_experience = [](experience::ExperienceReport report) { experience::report_experience(report); };
    // Every poll in a test shares this record unless the test swaps it, as the cross-process test
    // does.
    parts.experience_keys = &keys;
  }

  // The stored login runs 30 days, that is 30 * 86400 seconds, from the fake PC's clock.
  void log_in() { ASSERT_TRUE(testing::store_login(testing::sample_login(pc.now, pc.now + 30 * 86400))); }

  // One 200 answer for the pending list; the counts in later tests show that this single answer
  // serves every poll. The body is raw text, so malformed lists can be served too.
  void list(std::string body) { cloud.script("GET", std::string(kPendingPath), {{.status = 200, .body = std::move(body)}}); }

  // Every task route answers 200.
  void accept(std::string_view task_target) {
    // Routes are scripted under the decoded id, because the cloud matches paths after
    // percent-decoding.
    cloud.script("POST", fmt::format("/api/v1/execution/tasks/{}/progress", task_target), {{.body = "{}"}});
    cloud.script("POST", fmt::format("/api/v1/execution/tasks/{}/report", task_target), {{.body = "{}"}});
  }

  // The states posted for a task, in order, with their seq.
  std::vector<std::pair<std::int64_t, std::string>> progress_of(std::string_view task_target) const {
    // Pairs are kept in the order the cloud recorded the posts, so a test can check both the seq
    // numbering and the order of states.
    std::vector<std::pair<std::int64_t, std::string>> states;
    for (const auto& request : cloud.requests_to("POST", fmt::format("/api/v1/execution/tasks/{}/progress", task_target))) {
      const auto body = body_of(request);
      states.emplace_back(body["seq"].get<std::int64_t>(), body["state"].get<std::string>());
    }
    return states;
  }

  // Tests count these to find out how many reports a task produced, including none.
  std::vector<cloud::Json> reports_of(std::string_view task_target) const {
    std::vector<cloud::Json> reports;
    for (const auto& request : cloud.requests_to("POST", fmt::format("/api/v1/execution/tasks/{}/report", task_target))) {
      reports.push_back(body_of(request));
    }
    return reports;
  }

  // Members are built in declaration order, so the data folder exists before the fake PC takes its
  // base, and the cloud exists before its URL becomes the host.
  testing::TempDataFolder data;
  testing::FakePc pc{data.base()};
  testing::StandInCloud cloud;
  testing::ScopedCloudHost host{cloud.base_url()};
  // Captures at info level so that the poller's [tasks] lines are recorded.
  testing::LogCapture log{"quillfen_client=info"};
  // The once-only record of reported experiences; it also persists to kExperienceKeysFile, which
  // later tests read back.
  ExperienceKeys keys;
  PollParts parts;
};

TEST_F(TaskPoller, AnEmptyListDoesNothingAndTheDeviceTokenIsSent) {
  log_in();
  list("[]");
  task_poll_once(testing::kSampleHardwareId, parts);
  // Only the list GET goes out; an empty list leads to no progress or report posts.
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(cloud.requests()[0].header("Authorization"), fmt::format("Bearer {}", testing::kSampleDeviceToken));
  EXPECT_FALSE(log.contains("[tasks] 轮询失败"));
}

// The list gives seq 4, so the five states go out with seq 5 to 9; the unknown "extra" field is
// ignored.
TEST_F(TaskPoller, ALowDangerQueuedTaskWalksEveryStateAndReportsUnderOneEncodedSegment) {
  log_in();
  list(R"([{"task_id": "t 1/../ä?x", "playbook": "pc_patch_check", "version": 2, "state": "queued", "seq": 4,
            "danger_level": "low", "extra": true}])");
  const std::string target = "t 1/../ä?x";  // the stand-in decodes the path
  accept(target);
  task_poll_once(testing::kSampleHardwareId, parts);

  EXPECT_EQ(progress_of(target), (std::vector<std::pair<std::int64_t, std::string>>{
                                     {5, "precheck"}, {6, "snapshot"}, {7, "running"}, {8, "verifying"}, {9, "done"}}));
  const auto posts = cloud.requests_to("POST", fmt::format("/api/v1/execution/tasks/{}/progress", target));
  // On the wire the whole id is one percent-encoded segment: its slashes, space, '?' and non-ASCII
  // bytes are escaped, so the ".." stays inside the segment and is never read as a path step.
  EXPECT_EQ(posts[0].target, "/api/v1/execution/tasks/t%201%2F..%2F%C3%A4%3Fx/progress");
  // Bodies assembled in code go out with their keys in ascending order; a step keeps its record's order.
  EXPECT_EQ(posts[0].body, R"({"note":null,"seq":5,"state":"precheck"})");

  const auto reports = cloud.requests_to("POST", fmt::format("/api/v1/execution/tasks/{}/report", target));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body,
            R"({"error":null,"final_state":"done","steps":[{"action":"pc_patch_check","exit_code":0,)"
            R"("stdout":"已装补丁 7 个（最近更新日期读取失败，建议手动检查）","stderr":"","duration_ms":0}]})");
  EXPECT_TRUE(log.contains("[tasks] 领取任务 t 1/../ä?x playbook=pc_patch_check state=queued seq=4 danger=low"));
  EXPECT_TRUE(log.contains("[tasks] 任务 t 1/../ä?x 终态 done"));
}

TEST_F(TaskPoller, EachPlaybookRunsApprovalIsAwaitedAndOtherStatesAreLeftAlone) {
  log_in();
  // A file for pc_clean to remove; once the clean has run, the file is gone.
  testing::write_file(pc.temp() / "old.tmp", "12345");
  // Task b uses the six-element array form, which the poller takes just as it takes the object
  // form.
  list(R"([{"task_id": "a", "playbook": "pc_checkup", "version": 1, "state": "running", "seq": 10, "danger_level": "high"},
           ["b", "pc_startup_audit", 1, "running", 0, "low"],
           {"task_id": "c", "playbook": "pc_patch_check", "version": 1, "state": "running", "seq": 0, "danger_level": "low"},
           {"task_id": "d", "playbook": "pc_clean", "version": 1, "state": "queued", "seq": 0, "danger_level": "low"},
           {"task_id": "e", "playbook": "pc_clean", "version": 1, "state": "queued", "seq": 2, "danger_level": "Low"},
           {"task_id": "f", "playbook": "pc_clean", "version": 1, "state": "awaiting_approval", "seq": 3, "danger_level": "low"}])");
  for (const char* id : {"a", "b", "c", "d", "e", "f"}) accept(id);
  // The experience route answers 200 so the clean's experience post succeeds.
  cloud.script("POST", std::string(experience::kExperiencePath), {{.body = "{}"}});
  task_poll_once(testing::kSampleHardwareId, parts);

  // A running task posts nothing before its run.
  EXPECT_EQ(progress_of("a"), (std::vector<std::pair<std::int64_t, std::string>>{{11, "verifying"}, {12, "done"}}));
  ASSERT_EQ(reports_of("a").size(), 1u);
  // pc_checkup runs ten steps, and the last of them is pc_scan:m10.
  EXPECT_EQ(reports_of("a")[0]["steps"].size(), 10u);
  EXPECT_EQ(reports_of("a")[0]["steps"][9]["action"], "pc_scan:m10");
  ASSERT_EQ(reports_of("b").size(), 1u);
  EXPECT_EQ(reports_of("b")[0]["steps"][0]["action"], "pc_startup_audit:m1_startup");
  ASSERT_EQ(reports_of("c").size(), 1u);
  EXPECT_EQ(reports_of("c")[0]["steps"][0]["action"], "pc_patch_check");

  ASSERT_EQ(reports_of("d").size(), 1u);
  // The five-byte file is far below a megabyte, so the freed space reports as 0.
  EXPECT_EQ(reports_of("d")[0]["space_freed_mb"], 0);
  std::vector<std::string> keys;
  const cloud::Json clean_report = reports_of("d")[0];
  // items() walks the report in key order, so the list shows where the clean's metric sits among
  // the other keys.
  for (const auto& [key, value] : clean_report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"error", "final_state", "space_freed_mb", "steps"}))
      << "the metrics take their places among the other keys";
  EXPECT_EQ(reports_of("d")[0]["final_state"], "done");
  EXPECT_FALSE(fs::exists(pc.temp() / "old.tmp"));

  // "Low" is not "low": held for approval, nothing run.
  EXPECT_EQ(progress_of("e"), (std::vector<std::pair<std::int64_t, std::string>>{
                                  {3, "precheck"}, {4, "snapshot"}, {5, "gate"}, {6, "awaiting_approval"}}));
  EXPECT_TRUE(reports_of("e").empty());
  EXPECT_TRUE(log.contains("[tasks] 任务 e 已挂起待审批"));

  // awaiting_approval is not a state the poller acts on: it posts nothing and only logs the task.
  EXPECT_TRUE(progress_of("f").empty());
  EXPECT_TRUE(log.contains("[tasks] 任务 f 状态 awaiting_approval 不在处理范围"));

  // The clean's experience goes out once, with the run's metrics.
  const auto experiences = cloud.requests_to("POST", experience::kExperiencePath);
  ASSERT_EQ(experiences.size(), 1u);
  const auto experience = body_of(experiences[0]);
  EXPECT_EQ(experience["action_taken"], "pc_clean/m3_disk");
  EXPECT_EQ(experience["symptom_summary"], "垃圾清理");
  EXPECT_EQ(experience["metric_after"], (cloud::Json{{"space_freed_mb", 0}}));
  EXPECT_EQ(experience["user_confirmed"], true);
  // The claim is stored as "task:" plus the task id.
  EXPECT_EQ(json::read<std::vector<std::string>>(*state_file::read(kExperienceKeysFile)),
            std::vector<std::string>{"task:d"});
}

// Three polls each rerun task d and report it, but its experience goes out once. The second poll
// is stopped by the shared key record; the third is stopped by the file on disk.
TEST_F(TaskPoller, ACleanIsReportedAsAnExperienceOnlyOnceAlsoAcrossProcesses) {
  log_in();
  list(R"([{"task_id": "d", "playbook": "pc_clean", "version": 1, "state": "running", "seq": 0, "danger_level": "low"}])");
  accept("d");
  cloud.script("POST", std::string(experience::kExperiencePath), {{.body = "{}"}});
  task_poll_once(testing::kSampleHardwareId, parts);
  task_poll_once(testing::kSampleHardwareId, parts);
  // A fresh ExperienceKeys stands for a restarted process, so it can only know of task:d from
  // kExperienceKeysFile.
  ExperienceKeys later_process;
  parts.experience_keys = &later_process;
  task_poll_once(testing::kSampleHardwareId, parts);

  EXPECT_EQ(reports_of("d").size(), 3u);
  EXPECT_EQ(cloud.requests_to("POST", experience::kExperiencePath).size(), 1u);
  EXPECT_TRUE(log.contains("[experience] 任务 d 已上报过经验，本次跳过（幂等）"));
}

TEST_F(TaskPoller, ARefusedPlaybookFailsWithItsReason) {
  log_in();
  list(R"([{"task_id": "r", "playbook": "pc_reinstall", "version": 1, "state": "running", "seq": 1, "danger_level": "high"}])");
  accept("r");
  task_poll_once(testing::kSampleHardwareId, parts);

  const std::string reason = "客户端当前版本暂不支持自动执行剧本 pc_reinstall（重装请从客户端首页发起）";
  const auto posts = cloud.requests_to("POST", "/api/v1/execution/tasks/r/progress");
  ASSERT_EQ(posts.size(), 1u);
  // The running task jumps from its listed seq 1 straight to failed at seq 2, and the refusal
  // reason becomes the note.
  EXPECT_EQ(body_of(posts[0]), (cloud::Json{{"note", reason}, {"seq", 2}, {"state", "failed"}}));
  EXPECT_EQ(reports_of("r"), (std::vector<cloud::Json>{
                                 {{"error", reason}, {"final_state", "failed"}, {"steps", cloud::Json::array()}}}));
  EXPECT_TRUE(log.contains("[tasks] 任务 r 终态 failed"));
  EXPECT_TRUE(cloud.requests_to("POST", experience::kExperiencePath).empty());
}

TEST_F(TaskPoller, APlaybookThatBreaksOffFailsItsTaskAndThePollerGoesOn) {
  log_in();
  list(R"([{"task_id": "t", "playbook": "pc_clean", "version": 1, "state": "running", "seq": 0, "danger_level": "low"}])");
  accept("t");
  // The replacement runner throws for every playbook. task_poll_once must catch this per task and
  // return normally, turning the exception into a failed state and report.
  parts.run_playbook = [](std::string_view) -> playbooks::PlaybookOutcome { throw std::runtime_error("disk gone"); };
  task_poll_once(testing::kSampleHardwareId, parts);
  EXPECT_EQ(progress_of("t"), (std::vector<std::pair<std::int64_t, std::string>>{{1, "failed"}}));
  ASSERT_EQ(reports_of("t").size(), 1u);
  EXPECT_EQ(reports_of("t")[0]["error"], "剧本执行出错：disk gone");
  EXPECT_TRUE(cloud.requests_to("POST", experience::kExperiencePath).empty());
}

TEST_F(TaskPoller, AFailedPostAbandonsOnlyThatTask) {
  log_in();
  list(R"([{"task_id": "x", "playbook": "pc_patch_check", "version": 1, "state": "queued", "seq": 0, "danger_level": "low"},
           {"task_id": "y", "playbook": "pc_patch_check", "version": 1, "state": "running", "seq": 0, "danger_level": "low"},
           {"task_id": "z", "playbook": "pc_patch_check", "version": 1, "state": "running", "seq": 0, "danger_level": "low"}])");
  // x's progress route answers 200 once and then 500, so precheck goes through and the snapshot
  // post fails.
  cloud.script("POST", "/api/v1/execution/tasks/x/progress", {{.body = "{}"}, {.status = 500, .body = "{}"}});
  accept("y");
  cloud.script("POST", "/api/v1/execution/tasks/y/report", {{.status = 409, .body = "{}"}});
  accept("z");
  task_poll_once(testing::kSampleHardwareId, parts);

  // After the failed snapshot post, x posts no further states and no report.
  EXPECT_EQ(progress_of("x"), (std::vector<std::pair<std::int64_t, std::string>>{{1, "precheck"}, {2, "snapshot"}}));
  EXPECT_TRUE(reports_of("x").empty());
  EXPECT_TRUE(log.contains("[tasks] 任务 x 处理失败: progress snapshot 返回 500 Internal Server Error"));
  // A rejected report counts as a failure of y alone: no end state is logged, and z, listed after
  // it, still reports.
  EXPECT_TRUE(log.contains("[tasks] 任务 y 处理失败: report 返回 409 Conflict"));
  EXPECT_FALSE(log.contains("[tasks] 任务 y 终态"));
  EXPECT_EQ(reports_of("z").size(), 1u);
}

TEST_F(TaskPoller, UnreadableListsAndRefusalsEndTheCycleWithAWarning) {
  // Without a stored login the poll fails before any request is sent.
  task_poll_once(testing::kSampleHardwareId, parts);
  EXPECT_TRUE(log.contains("[tasks] 轮询失败（下轮重试）: 未登录，请先用手机号 + 验证码登录"));
  EXPECT_TRUE(cloud.requests().empty());

  log_in();
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {R"([{"task_id": "v", "playbook": "pc_clean", "state": "queued", "seq": 0, "danger_level": "low"}])", "missing field `version`"},
      {R"([{"task_id": "v", "playbook": "pc_clean", "version": 3000000000, "state": "queued", "seq": 0, "danger_level": "low"}])", "expected i32"},
      {R"([["v", "pc_clean", 1, "queued", 0]])", "6 elements"},
      {R"({"tasks": []})", "invalid type"},
      {"not json", "轮询失败"},
  };
  // Each malformed list ends that poll with its error in the log, and nothing is posted for v.
  for (const auto& c : cases) {
    list(c.body);
    task_poll_once(testing::kSampleHardwareId, parts);
    EXPECT_TRUE(log.contains(c.error)) << c.body;
  }
  EXPECT_TRUE(cloud.requests_to("POST", "/api/v1/execution/tasks/v/progress").empty());
}

TEST_F(TaskPoller, ASecondRefusalAfterRenewalLogsTheDeviceOut) {
  log_in();
  // The one scripted 401 answers both the first poll and the retry after renewal.
  cloud.script("GET", std::string(kPendingPath), {{.status = 401, .body = R"({"detail": "token expired"})"}});
  cloud.script("POST", "/api/home/device/refresh", {{.body = R"({"device_token": "device-token-NEW", "expires_in_days": 30})"}});
  task_poll_once(testing::kSampleHardwareId, parts);

  const auto polls = cloud.requests_to("GET", kPendingPath);
  ASSERT_EQ(polls.size(), 2u);
  // The retry carries the token that the refresh returned.
  EXPECT_EQ(polls[1].header("Authorization"), "Bearer device-token-NEW");
  EXPECT_TRUE(log.contains("[tasks] 轮询失败（下轮重试）: pending 返回 401 Unauthorized"));
  EXPECT_FALSE(testing::stored_login()) << "a second 401 clears the stored login";

  // From then on no request reaches the service.
  task_poll_once(testing::kSampleHardwareId, parts);
  // Still two: without a stored login, the poller stops before it sends anything.
  EXPECT_EQ(cloud.requests_to("GET", kPendingPath).size(), 2u);
}

// Only plain decimal digits, with an optional '+', are read as an interval. Spaces, signs, words,
// an empty value and numbers too large for 64 bits all fall back to 60. Values above 31536000 are
// clamped to kMaxPollSecs, and 0 is kept as 0.
TEST_F(TaskPoller, TheIntervalComesFromTheEnvironmentAndIsHeldInRange) {
  const struct {
    std::optional<std::string> value;
    std::uint64_t secs;
  } cases[] = {
      {std::nullopt, 60},
      {"30", 30},
      {" 30", 60},
      {"30 ", 60},
      {"half", 60},
      {"-5", 60},
      {"", 60},
      {"0", 0},
      {"31536000", 31536000},
      {"31536001", kMaxPollSecs},
      {"18446744073709551615", kMaxPollSecs},
      {"99999999999999999999999", 60},  // too large for 64 bits: not an interval
      {"+30", 30},
  };
  for (const auto& c : cases) {
    // Each case sets or clears the variable in the fake environment before reading it.
    if (c.value) pc.env[kPollVariable] = *c.value;
    else pc.env.erase(kPollVariable);
    EXPECT_EQ(task_poll_secs(), c.secs) << c.value.value_or("(unset)");
  }
  // The longest pause still fits the clock: it never wraps round to a negative or zero wait.
  EXPECT_GT(std::chrono::steady_clock::now() + std::chrono::seconds(kMaxPollSecs), std::chrono::steady_clock::now());
}

// The record holds at most 512 keys and drops the oldest first. With task:0 to task:511 stored,
// claiming "new" removes task:0, which makes "0" claimable again.
TEST_F(TaskPoller, TheExperienceListKeepsTheNewest512) {
  std::vector<std::string> stored;
  for (int i = 0; i < 512; ++i) stored.push_back(fmt::format("task:{}", i));
  ASSERT_TRUE(state_file::write(kExperienceKeysFile, json::Any(stored).dump(2)));

  // claim takes the bare id and adds the "task:" prefix itself; "0" is already stored, so this
  // claim is refused.
  EXPECT_FALSE(keys.claim("0"));
  EXPECT_TRUE(keys.claim("new"));
  const auto kept = json::read<std::vector<std::string>>(*state_file::read(kExperienceKeysFile));
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 512u);
  EXPECT_EQ(kept->front(), "task:1");
  EXPECT_EQ(kept->back(), "task:new");
  EXPECT_TRUE(keys.claim("0")) << "the dropped key may be reported again";
}

}  // namespace
}  // namespace quillfen::tasks

/*
 * Drives update_check_tick and run_update_checks against a scripted cloud that answers GET on
 * kCheckPath, then checks the request that went out, the NextCheck returned and the downgrade log
 * lines. Before each test the fixture caches a hardware fingerprint with the sample id, and log_in
 * stores a login for it; tests that expect an authorised request call log_in first. The messages
 * helper cuts each captured line down to "LEVEL message", so the assertions compare just those two
 * parts in order.
 */
#include "downgrade/update_check.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/hardware.h"
#include "support/cloud_login.h"
#include "support/log_capture.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"

namespace quillfen::downgrade {
namespace {

using testing::ScriptedAnswer;

// Whole expected lines shared by several tests: kForced follows the found-version line when the
// offered info has mandatory true, and kUnavailable follows a failed request or a non-success
// status.
constexpr const char* kForced = "WARN [downgrade] 强制升级 (V1.0 mock: 写日志, Sprint 5.7.x 真实下载)";
constexpr const char* kUnavailable = "WARN [downgrade] 服务端无响应, 跳过本次检查";

// The captured lines as "LEVEL message", in order.
std::vector<std::string> messages(const testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    // Index just past the first space, where the level word starts; the level runs to the next
    // space, and the message is everything after the first "] ".
    const auto level = line.find(' ') + 1;
    std::string text = line.substr(level, line.find(' ', level) - level) + " " + line.substr(line.find("] ") + 2);
    // A captured line may end with a newline; dropping it lets the expected strings leave it out.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    out.push_back(std::move(text));
  }
  return out;
}

class UpdateCheck : public ::testing::Test {
 protected:
  UpdateCheck() {
    // The identity cached on disk is the one the login belongs to.
    hardware::HardwareFingerprint cached{.id = testing::kSampleHardwareId};
    hardware::cache_fingerprint(cached);
  }

  // The login runs from now to 30 × 86400 seconds later, so it is still valid at the fixture's
  // fixed clock.
  void log_in() { ASSERT_TRUE(testing::store_login(testing::sample_login(now, now + 30 * 86400))); }

  // Queues the answers for GET on kCheckPath; the loop test relies on them being handed out in the
  // order given.
  void answer(std::vector<ScriptedAnswer> answers) { cloud.script("GET", std::string(kCheckPath), std::move(answers)); }

  std::vector<std::string> lines() const { return messages(log); }

  testing::TempDataFolder data;
  testing::StandInCloud cloud;
  // A fixed clock value read through the host's lambda below, so the code under test sees this
  // time rather than the real one.
  std::int64_t now = 1'800'000'000;
  // Declared after cloud and now because members are built in declaration order, and this
  // initialiser reads both.
  testing::ScopedCloudHost host{cloud.base_url(), [this] { return now; }};
  // Trace level for the downgrade target, so its INFO, WARN and ERROR lines are all captured.
  testing::LogCapture log{"quillfen_client::downgrade=trace"};
};

TEST_F(UpdateCheck, AsksForThisVersionWithTheDeviceTokenOfTheCachedIdentity) {
  log_in();
  answer({{.body = R"({"update_available":false})"}});
  // A readable "not available" answer is the only case that returns Never.
  EXPECT_EQ(update_check_tick(), NextCheck::Never);
  const auto sent = cloud.requests_to("GET", kCheckPath);
  ASSERT_EQ(sent.size(), 1u);
  // The installed version goes in the ver query parameter, and the token is the device token from
  // the sample login.
  EXPECT_EQ(sent[0].target, "/api/home/update/check?ver=1.1.0");
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + testing::kSampleDeviceToken);
  EXPECT_EQ(lines(), std::vector<std::string>{"INFO [downgrade] 已是最新 v1.1.0"});
}

// Each row scripts one answer and gives the NextCheck and lines it must produce. Every row except
// "current" expects AfterInterval, including parse errors and a 503, so a bad answer means asking
// again later rather than stopping.
TEST_F(UpdateCheck, EachAnswerHasItsLinesAndDecidesWhetherToAskAgain) {
  const std::string unreadable = "ERROR [downgrade] 检查失败: ";
  const struct {
    const char* name;
    ScriptedAnswer answer;
    NextCheck next;
    // Because the comparison uses starts_with, the error rows pin only the start of the parser's
    // message.
    std::vector<std::string> lines;  // a line ending in ": " stands for that prefix
  } cases[] = {
      {"current", {.body = R"({"update_available":false,"info":null})"}, NextCheck::Never,
       {"INFO [downgrade] 已是最新 v1.1.0"}},
      {"offered without info", {.body = R"({"update_available":true})"}, NextCheck::AfterInterval, {}},
      {"offered with null info", {.body = R"({"update_available":true,"info":null,"in_rollout":true})"},
       NextCheck::AfterInterval, {}},
      {"forced wins over roll-out",
       {.body = R"({"update_available":true,"in_rollout":true,"info":{"latest":"1.2.0","mandatory":true,)"
                R"("rollout_pct":100,"download_url":"https://dl.invalid/a.exe"}})"},
       NextCheck::AfterInterval,
       {"INFO [downgrade] 发现新版本: 1.1.0 → 1.2.0, mandatory=true, rollout=100%", kForced}},
      {"in roll-out",
       {.body = R"({"update_available":true,"in_rollout":true,"info":{"latest":"1.2.0","mandatory":false,)"
                R"("rollout_pct":30,"download_url":"u","changelog":"c","signature":"s","extra":1}})"},
       NextCheck::AfterInterval,
       {"INFO [downgrade] 发现新版本: 1.1.0 → 1.2.0, mandatory=false, rollout=30%",
        "INFO [downgrade] 在灰度范围内, 静默下载 (V1.0 mock)"}},
      {"outside roll-out, percentage absent",
       {.body = R"({"update_available":true,"info":{"latest":"1.3.0","mandatory":false,"download_url":"u"}})"},
       NextCheck::AfterInterval,
       {"INFO [downgrade] 发现新版本: 1.1.0 → 1.3.0, mandatory=false, rollout=0%",
        "INFO [downgrade] 不在灰度范围, 等待下次检查"}},
      {"info without download_url",
       {.body = R"({"update_available":true,"info":{"latest":"1.2.0","mandatory":false}})"},
       NextCheck::AfterInterval, {unreadable + "missing field `download_url`"}},
      {"rollout_pct 256",
       {.body = R"({"update_available":true,"info":{"latest":"1.2.0","mandatory":false,"rollout_pct":256,)"
                R"("download_url":"u"}})"},
       NextCheck::AfterInterval, {unreadable + "invalid value: integer `256`, expected u8"}},
      {"a key given twice", {.body = R"({"update_available":false,"update_available":false})"},
       NextCheck::AfterInterval, {unreadable + "duplicate field `update_available`"}},
      {"update_available missing", {.body = R"({"info":null})"}, NextCheck::AfterInterval,
       {unreadable + "missing field `update_available`"}},
      {"update_available of another type", {.body = R"({"update_available":"false"})"}, NextCheck::AfterInterval,
       {unreadable + "invalid type"}},
      {"not JSON", {.body = "<html>"}, NextCheck::AfterInterval, {unreadable}},
      {"service error", {.status = 503, .body = R"({"update_available":false})"}, NextCheck::AfterInterval,
       {kUnavailable}},
  };
  log_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per row, so lines logged by earlier rows are not counted.
    testing::LogCapture captured{"quillfen_client::downgrade=trace"};
    answer({c.answer});
    EXPECT_EQ(update_check_tick(), c.next);
    const auto got = messages(captured);
    // Compares counts first; this also keeps the index loop below within range of c.lines.
    ASSERT_EQ(got.size(), c.lines.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with(c.lines[i])) << got[i];
  }
}

// With no stored login no request reaches the cloud: the auth failure is logged, then the same
// unavailable line as a failed request, and the check is tried again later.
TEST_F(UpdateCheck, WithoutALoginTheRequestFailsAndIsTriedAgain) {
  answer({{.body = R"({"update_available":false})"}});
  EXPECT_EQ(update_check_tick(), NextCheck::AfterInterval);
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         std::string("WARN [downgrade] authed request failed: ") + std::string(device_auth::kNotLoggedIn),
                         kUnavailable}));
}

// Traces the loop: 502 logs kUnavailable, then a pause; update_available true with no info logs
// nothing, then a pause; false logs the up-to-date line and ends the loop. That gives two pauses
// and three requests, and the fourth answer is never asked for.
TEST_F(UpdateCheck, TheLoopAsksAgainAfterEachPauseUntilTheServiceSaysCurrent) {
  log_in();
  answer({{.status = 502},
          {.body = R"({"update_available":true})"},
          {.body = R"({"update_available":false})"},
          {.body = R"({"update_available":true})"}});
  int pauses = 0;
  // The callback runs in place of each wait between checks, so counting calls counts the pauses.
  run_update_checks([&] { ++pauses; });
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(cloud.requests_to("GET", kCheckPath).size(), 3u) << "no request after the first \"current\" answer";
  EXPECT_EQ(lines(), (std::vector<std::string>{"INFO [downgrade] 自我进化检查启动, 当前 v1.1.0", kUnavailable,
                                               "INFO [downgrade] 已是最新 v1.1.0"}));
}

}  // namespace
}  // namespace quillfen::downgrade

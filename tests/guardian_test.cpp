/*
 * Drives guardian_tick through fake module hooks and a temporary data folder, checking which of
 * the standalone patrol and the maintenance round each stored state makes due, what a round
 * records and announces, and how failures and pauses are handled. FakeModules counts every hook
 * call against a clock frozen at kNow, and each test reads the saved state back with
 * load_guardian_state afterwards. ScopedEnv swaps the host's environment lookup so the interval
 * readers can be fed values, and any other name falls back to the previous lookup.
 */
#include "guardian/guardian.h"

#include <map>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace quillfen::guardian {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every fake hook reports this instant, so the schedule cases place stored times as offsets from
// it and get the same due or not-due answer on every run.
constexpr std::uint64_t kNow = 1'800'000'000;

// The module calls of one tick, counted; the clock stands still at `now`.
struct FakeModules {
  std::uint64_t now = kNow;
  int patrols = 0;
  int cleanups = 0;
  std::vector<std::vector<std::string>> announced;
  // A successful result with one action, which a round turns into the clean-up line "[垃圾清理] 清理 12
  // MB"; clearing the actions makes that line disappear.
  repair::TreatmentResult cleanup{.success = true, .cause_id = 3, .message = "治疗完成", .actions_taken = {"清理 12 MB"}};
  // Runs inside the patch check, so whatever it does happens while a round is still in progress;
  // the pause test uses it to write the state mid-round.
  std::function<void()> during_round = [] {};

  // Each lambda captures this, so the FakeModules must outlive the returned hooks; members are
  // read when a hook runs, so a later change to cleanup shows even in hooks made earlier.
  GuardianHooks hooks() {
    return GuardianHooks{
        .now = [this] { return now; },
        .clean_up =
            [this] {
              ++cleanups;
              return cleanup;
            },
        .scan_startup = [] { return repair::StartupScan{}; },
        .patch_check =
            [this] {
              during_round();
              return std::vector<std::string>{"补丁状态正常"};
            },
        .scan_disk = [] { return repair::DiskScan{}; },
        .patrol =
            [this] {
              ++patrols;
              return std::vector<std::string>{"[流氓软件巡检] 未发现流氓软件，安全防护状态正常"};
            },
        .announce_maintenance =
            [this](const std::vector<std::string>& lines) -> std::expected<void, std::string> {
          // One entry per announcement, so tests can compare their count with the number of
          // clean-ups.
          announced.push_back(lines);
          return {};
        },
    };
  }
};

// The guardian's variables as a test sets them, over the temporary data folder's host.
class ScopedEnv {
 public:
  // values_ is declared before host_, so the map exists before the overriding lookup is installed
  // and is destroyed after host_, while the lookup reads it on every call.
  explicit ScopedEnv(std::map<std::string, std::string, std::less<>> values)
      : values_(std::move(values)), host_(with_env()) {}

 private:
  platform::Host with_env() {
    auto host = platform::host();
    // The previous env function is copied into the lambda, so names not in the map read through to
    // the temporary data folder's host; the std::less<> comparator lets find take the string_view
    // without building a string.
    host.env = [this, fallback = host.env](std::string_view name) -> std::optional<std::string> {
      if (auto found = values_.find(name); found != values_.end()) return found->second;
      return fallback(name);
    };
    return host;
  }
  std::map<std::string, std::string, std::less<>> values_;
  platform::ScopedHost host_;
};

TEST(GuardianTick, ScheduleTable) {
  // With nothing stored, a zero patrol time and a zero maintenance time make both due, and the
  // round patrols again, giving two patrols and two history entries. 14399 s is one short of the
  // default 14400 s patrol interval while 14400 itself is due, so the check is at-least. A pause
  // ending exactly at now no longer blocks, and stored times later than now count as not due.
  const struct {
    const char* name;
    GuardianState stored;
    int patrols;
    int cleanups;
    std::size_t history;
  } cases[] = {
      {"fresh install: patrol, then a round that patrols again", {}, 2, 1, 2},
      {"nothing due", {.last_maintenance_at = kNow - 100, .last_m4_patrol_at = kNow - 14399}, 0, 0, 0},
      {"patrol due at exactly its interval", {.last_maintenance_at = kNow - 100, .last_m4_patrol_at = kNow - 14400}, 1, 0, 1},
      {"maintenance due", {.last_maintenance_at = kNow - 86400, .last_m4_patrol_at = kNow - 100}, 1, 1, 1},
      {"paused for an hour", {.paused_until = kNow + 3600}, 0, 0, 0},
      {"a pause ending now is over", {.last_maintenance_at = kNow - 100, .paused_until = kNow, .last_m4_patrol_at = kNow - 20000}, 1, 0, 1},
      {"clock set back: nothing due", {.last_maintenance_at = kNow + 500, .last_m4_patrol_at = kNow + 500}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const testing::TempDataFolder data;
    // Only the fresh-install case stores nothing, so its tick starts with no state file and reads
    // the defaults.
    if (c.stored.last_m4_patrol_at != 0 || c.stored.paused_until != 0) {
      ASSERT_TRUE(save_guardian_state(c.stored));
    }
    FakeModules modules;
    testing::LogCapture log;
    ASSERT_TRUE(guardian_tick(modules.hooks())) << c.name;
    EXPECT_EQ(modules.patrols, c.patrols) << c.name;
    EXPECT_EQ(modules.cleanups, c.cleanups) << c.name;
    const auto state = load_guardian_state();
    EXPECT_EQ(state.history.size(), c.history) << c.name;
    // A round cleans up once and announces once, so announcements equal clean-ups in every case.
    EXPECT_EQ(modules.announced.size(), static_cast<std::size_t>(c.cleanups)) << c.name;
    if (c.patrols > 0) {
      // Any patrol, standalone or inside a round, stamps now.
      EXPECT_EQ(state.last_m4_patrol_at, kNow) << c.name;
    }
    if (c.stored.paused_until == kNow + 3600) {
      // The pause ends 3600 s after now, which the log gives as about 60 minutes.
      EXPECT_TRUE(log.contains("剩余约 60 分钟")) << c.name;
    }
  }
}

TEST(GuardianTick, MaintenanceRoundRecordsItsLinesAndAnnouncesThem) {
  const testing::TempDataFolder data;
  // The patrol ran 10 s ago and no maintenance is on record, so the tick runs only the round,
  // whose patrol is the one counted.
  ASSERT_TRUE(save_guardian_state({.last_m4_patrol_at = kNow - 10}));
  FakeModules modules;
  ASSERT_TRUE(guardian_tick(modules.hooks()));

  // Steps come in the order clean-up, startup audit, patch, disk, patrol; the fakes' empty scans
  // give the normal startup and disk lines, and the patrol line comes through as the hook returned
  // it.
  const std::vector<std::string> expected{"[垃圾清理] 清理 12 MB", "[开机项审计] 自启项 0 个，数量正常",
                                          "[补丁检查] 补丁状态正常", "[磁盘预警] 磁盘空间正常",
                                          "[流氓软件巡检] 未发现流氓软件，安全防护状态正常"};
  ASSERT_EQ(modules.announced.size(), 1u);
  EXPECT_EQ(modules.announced[0], expected);
  const auto state = load_guardian_state();
  EXPECT_EQ(state.last_summary, expected);
  EXPECT_EQ(state.last_maintenance_at, kNow);
  EXPECT_EQ(state.last_m4_patrol_at, kNow);
  ASSERT_EQ(state.history.size(), 1u);
  EXPECT_EQ(state.history[0].lines, expected);
}

TEST(GuardianTick, RoundLinesOfFailingAndFindingSteps) {
  // No data folder is needed: maintenance_lines builds the round's lines from the hooks alone.
  FakeModules modules;
  auto hooks = modules.hooks();
  hooks.clean_up = [] { return repair::TreatmentResult{.success = false, .message = "需要用户明确同意才能执行治疗"}; };
  hooks.scan_startup = [] {
    repair::StartupScan scan;
    scan.scan = {.severity = "medium", .detected = true, .findings = {"自启项偏多", "含第三方"}};
    // Three items with one common app give the count 3 and 2 suspected third-party ones; the two
    // findings are joined with "；" inside the line.
    scan.items = {{.name = "a", .is_common_app = true}, {.name = "b"}, {.name = "c"}};
    return scan;
  };
  hooks.scan_disk = [] {
    repair::DiskScan disk;
    disk.scan = {.severity = "high", .detected = true, .findings = {"C 盘仅剩 3 GB"}};
    return disk;
  };
  // An empty patrol hook adds no patrol line, leaving four lines.
  hooks.patrol = {};
  EXPECT_THAT(maintenance_lines(hooks),
              ElementsAre("[垃圾清理] 未完成：需要用户明确同意才能执行治疗",
                          "[开机项审计] 检测到 3 个自启项（自启项偏多；含第三方），其中 2 个疑似第三方塞入；已在体检报告列出，禁用需您确认后执行",
                          "[补丁检查] 补丁状态正常",
                          "[磁盘预警] C 盘仅剩 3 GB（high）。垃圾清理已执行，如仍紧张建议在客户端查看搬家方案"));

  modules.cleanup.actions_taken.clear();
  EXPECT_EQ(maintenance_lines(modules.hooks()).front(), "[开机项审计] 自启项 0 个，数量正常")
      << "a successful clean-up without actions gives no line";
}

TEST(GuardianTick, APauseMadeDuringTheRoundIsKept) {
  const testing::TempDataFolder data;
  FakeModules modules;
  // The pause is written through update_guardian_state while the round runs, so the round's own
  // save has to keep it while still stamping its maintenance time.
  modules.during_round = [] {
    ASSERT_TRUE(update_guardian_state([](GuardianState& state) { state.paused_until = kNow + 86400; }));
  };
  ASSERT_TRUE(guardian_tick(modules.hooks()));
  const auto state = load_guardian_state();
  EXPECT_EQ(state.paused_until, kNow + 86400);
  EXPECT_EQ(state.last_maintenance_at, kNow);
}

TEST(GuardianTick, HistoryStaysAtThirtyNewestLast) {
  const testing::TempDataFolder data;
  // Maintenance 100 s ago and patrol 20000 s ago make only the standalone patrol due, which adds
  // one entry.
  GuardianState stored{.last_maintenance_at = kNow - 100, .last_m4_patrol_at = kNow - 20000};
  for (std::uint64_t at = 1; at <= 40; ++at) stored.history.push_back({.at = at, .lines = {}});
  ASSERT_TRUE(save_guardian_state(stored));
  FakeModules modules;
  ASSERT_TRUE(guardian_tick(modules.hooks()));
  const auto state = load_guardian_state();
  // 40 stored plus 1 new is 41; trimming to 30 drops the 11 oldest (at 1 to 11), so the front is
  // 12 and the back is the patrol at kNow.
  ASSERT_EQ(state.history.size(), 30u);
  EXPECT_EQ(state.history.front().at, 12u);
  EXPECT_EQ(state.history.back().at, kNow);
}

TEST(GuardianTick, AFailedSaveEndsTheTickBeforeTheRound) {
  const testing::TempDataFolder data;
  // A folder where the state file should be: every save fails.
  std::filesystem::create_directories(data.data_folder() / "guardian_state.json");
  FakeModules modules;
  testing::LogCapture log;
  // The fresh state makes the patrol run first; saving its result fails, so the tick returns false
  // before the round starts.
  const auto ticked = guardian_tick(modules.hooks());
  ASSERT_FALSE(ticked);
  EXPECT_EQ(modules.patrols, 1);
  EXPECT_EQ(modules.cleanups, 0) << "the round waits for the next tick";
  EXPECT_TRUE(log.contains("[guardian] tick 失败（下轮重试）"));
}

TEST(GuardianTick, AFailedAnnouncementLeavesTheRoundStanding) {
  const testing::TempDataFolder data;
  FakeModules modules;
  auto hooks = modules.hooks();
  // Every announcement fails with the text "gone", which the log line then carries.
  hooks.announce_maintenance = [](const auto&) -> std::expected<void, std::string> { return std::unexpected("gone"); };
  testing::LogCapture log;
  ASSERT_TRUE(guardian_tick(hooks));
  EXPECT_EQ(load_guardian_state().last_maintenance_at, kNow);
  EXPECT_TRUE(log.contains("[guardian] 事件通知失败（不影响维护结果）: gone"));
}

TEST(GuardianIntervals, ReadFromTheEnvironmentAndClamped) {
  // Only plain digits with an optional leading plus are read; a leading space, a suffix, empty
  // text or a minus sign give the 1800 s default. Zero is raised to kMinTickSecs and the largest
  // 64-bit value lowered to kMaxTickSecs, while one more than that overflows and falls back to
  // 1800.
  const struct {
    const char* value;
    std::uint64_t tick;
  } cases[] = {
      {"600", 600}, {"+600", 600}, {" 600", 1800}, {"600s", 1800}, {"", 1800}, {"-5", 1800},
      {"0", kMinTickSecs}, {"18446744073709551615", kMaxTickSecs}, {"18446744073709551616", 1800},
  };
  const testing::TempDataFolder data;
  for (const auto& c : cases) {
    const ScopedEnv env({{std::string(kTickVariable), c.value}});
    EXPECT_EQ(guardian_tick_secs(), c.tick) << '"' << c.value << '"';
  }
  {
    // The maintenance and patrol intervals are taken as given, even 60 and 0, with no clamping.
    const ScopedEnv env({{std::string(kIntervalVariable), "60"}, {std::string(kPatrolIntervalVariable), "0"}});
    EXPECT_EQ(guardian_interval_secs(), 60u);
    EXPECT_EQ(guardian_m4_interval_secs(), 0u);
  }
  // An empty map leaves every name to the fallback, giving the defaults of 1800, 86400 and 14400
  // s.
  const ScopedEnv unset({});
  EXPECT_EQ(guardian_tick_secs(), 1800u);
  EXPECT_EQ(guardian_interval_secs(), 86400u);
  EXPECT_EQ(guardian_m4_interval_secs(), 14400u);
}

}  // namespace
}  // namespace quillfen::guardian

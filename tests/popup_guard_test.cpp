/*
 * Exercises the pop-up guard from its stored configuration up to its account commands: reading and
 * writing GuardConfig JSON, matching windows to rules, screening remote rules, appending block
 * records, one patrol round, and the popup_guard_* commands. The patrol tests swap the platform
 * host for a FakeDesktop through ScopedHost, so window listing, close requests, process lookup and
 * the clock all come from its fields. patrol_round reads the saved config, so each patrol test
 * either stores one first or runs with the default, disabled one.
 */
#include "popup_guard.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/account_commands.h"
#include "support/files.h"

namespace quillfen::popup_guard {
namespace {

using cloud::Json;
using ::testing::ElementsAre;

// A fixed clock for patrol rounds, so recorded times are known, e.g. "@1800000000".
constexpr std::int64_t kRoundAt = 1'800'000'000;

// The key is "process|title", the same form the unblock and reblock commands take.
BlockRecord record(std::int64_t at, std::string process, std::string title) {
  return BlockRecord{.at = at, .process = process, .title = title, .key = process + "|" + title};
}

// Joins key and time as "key@at", so one comparison checks both which pop-up was recorded and
// when.
std::vector<std::string> keys_of(const std::vector<BlockRecord>& records) {
  std::vector<std::string> keys;
  for (const auto& r : records) keys.push_back(fmt::format("{}@{}", r.key, r.at));
  return keys;
}

// A rule read without "source" comes back as "remote" and is written out with it.
TEST(PopupGuardConfig, EveryKeyIsRequiredAndARuleWithoutSourceIsRemote) {
  const auto full = json::read<GuardConfig>(
      R"({"enabled":true,"whitelist":["a.exe|t"],"remote_rules":[{"process":"ads","title_keywords":["广告"]}],"records":[]})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_TRUE(full->enabled);
  ASSERT_EQ(full->remote_rules.size(), 1u);
  EXPECT_EQ(full->remote_rules[0].source, "remote");
  EXPECT_EQ(json::write(*full).dump(),
            R"({"enabled":true,"whitelist":["a.exe|t"],"remote_rules":[{"process":"ads","title_keywords":["广告"],)"
            R"("source":"remote"}],"records":[]})");
  // Each pass removes one key from an otherwise valid document; reading must fail every time.
  for (const char* missing : {"enabled", "whitelist", "remote_rules", "records"}) {
    Json document = {{"enabled", true}, {"whitelist", Json::array()}, {"remote_rules", Json::array()}, {"records", Json::array()}};
    document.erase(missing);
    EXPECT_FALSE(json::read<GuardConfig>(document.dump())) << missing;
  }
}

// The process word is found inside the file name regardless of letter case ("ADTOOL" in
// "adtool.exe"). The title keyword keeps its case, so "Promo" misses "promo today". The first rule
// that matches wins.
TEST(PopupGuardRules, FirstMatchingRuleByLowerCasedFileNameAndExactTitle) {
  std::vector<PopupRule> rules = builtin_rules();
  rules.push_back({.process = "ADTOOL", .title_keywords = {"Promo"}});
  const struct {
    const char* file_name;
    const char* title;
    const char* rule;  // the process word of the winning rule, or "" for none
  } cases[] = {
      {"kuaizip_update.exe", "今日资讯", "kuaizip"},
      {"sgnews.exe", "热点资讯", "sgnews"},
      {"2345pic.exe", "广告", "2345"},
      {"kuaizip.exe", "设置", ""},  // the program matches, the title does not
      {"flashhelperservice.exe", "FF新推荐", "flashhelperservice"},
      {"adtool.exe", "Promo today", "ADTOOL"},  // a remote word in capitals still matches
      {"adtool.exe", "promo today", ""},        // a Latin keyword keeps its letter case
      {"", "热点", ""},
  };
  // matching_rule returns a pointer into rules, or null when none matches; null is compared as "".
  for (const auto& c : cases) {
    const auto* rule = matching_rule(rules, c.file_name, c.title);
    EXPECT_EQ(rule == nullptr ? std::string() : rule->process, c.rule) << c.file_name << " " << c.title;
  }
  // There are seven built-in rules, and the last one is marked "builtin".
  ASSERT_EQ(builtin_rules().size(), 7u);
  EXPECT_EQ(builtin_rules()[6].source, "builtin");
}

// Six rules are dropped: empty, blank, "ab", " ab " (still two characters once the spaces go),
// "news" (its only keyword is empty) and "tips" (no keywords). "热点a" passes because length counts
// characters, not bytes. "adv" stays with its empty keyword removed, so two keywords are dropped:
// adv's and news's.
TEST(PopupGuardRules, RemoteRulesThatWouldMatchTooMuchAreDropped) {
  const auto checked = check_remote_rules({
      {.process = "", .title_keywords = {"广告"}},
      {.process = "   ", .title_keywords = {"广告"}},
      {.process = "ab", .title_keywords = {"广告"}},
      {.process = " ab ", .title_keywords = {"广告"}},
      {.process = "热点a", .title_keywords = {"广告"}},  // three characters, more bytes
      {.process = "adv", .title_keywords = {"", "弹窗"}},
      {.process = "news", .title_keywords = {""}},
      {.process = "tips", .title_keywords = {}},
  });
  ASSERT_EQ(checked.rules.size(), 2u);
  EXPECT_EQ(checked.rules[0].process, "热点a");
  EXPECT_EQ(checked.rules[1].process, "adv");
  EXPECT_THAT(checked.rules[1].title_keywords, ElementsAre("弹窗"));
  EXPECT_EQ(checked.dropped_rules, 6u);
  EXPECT_EQ(checked.dropped_keywords, 2u);
}

// 59 s after its newest record a repeat is dropped; at 60 s it is kept. A newest record in the
// future also drops it. A record of another pop-up after it lets the repeat in at once. A repeat
// within one round is dropped because the first copy was already appended.
TEST(PopupGuardRecords, ARepeatWithinSixtySecondsOfItsOwnNewestRecordIsDropped) {
  const struct {
    const char* name;
    std::vector<BlockRecord> stored;
    std::vector<BlockRecord> fresh;
    std::int64_t now;
    std::vector<std::string> expected;
  } cases[] = {
      {"59 s later", {record(1000, "a.exe", "x")}, {record(1059, "a.exe", "x")}, 1059, {"a.exe|x@1000"}},
      {"60 s later", {record(1000, "a.exe", "x")}, {record(1060, "a.exe", "x")}, 1060, {"a.exe|x@1000", "a.exe|x@1060"}},
      {"newest in the future", {record(5000, "a.exe", "x")}, {record(1000, "a.exe", "x")}, 1000, {"a.exe|x@5000"}},
      {"another pop-up between",
       {record(1000, "a.exe", "x"), record(1001, "b.exe", "y")},
       {record(1002, "a.exe", "x")},
       1002,
       {"a.exe|x@1000", "b.exe|y@1001", "a.exe|x@1002"}},
      {"twice in one round", {}, {record(7, "a.exe", "x"), record(7, "a.exe", "x")}, 7, {"a.exe|x@7"}},
  };
  for (const auto& c : cases) {
    GuardConfig config{.records = c.stored};
    append_records(config, c.fresh, c.now);
    EXPECT_EQ(keys_of(config.records), c.expected) << c.name;
  }
}

// The list holds at most 100 records: adding a new one drops the oldest (p0) and keeps the newest
// last.
TEST(PopupGuardRecords, TheHundredAndFirstRecordRemovesTheOldest) {
  GuardConfig config;
  for (int i = 0; i < 100; ++i) config.records.push_back(record(i, fmt::format("p{}.exe", i), "t"));
  append_records(config, {record(500, "new.exe", "t")}, 500);
  ASSERT_EQ(config.records.size(), 100u);
  EXPECT_EQ(config.records.front().process, "p1.exe");
  EXPECT_EQ(config.records.back().process, "new.exe");
}

// The desktop as a list of windows and their programs, and the close requests the patrol makes.
struct FakeDesktop {
  // Returned whole on every listing; listings counts how many times the patrol asked.
  std::vector<platform::TopLevelWindow> windows;
  std::map<std::uint32_t, platform::ProcessImage> programs;
  // Window ids in the order their close was requested.
  std::vector<std::uint64_t> closed;
  int listings = 0;
  std::int64_t now = kRoundAt;

  platform::Host host() {
    auto host = platform::host();
    host.top_level_windows = [this]() -> std::expected<std::vector<platform::TopLevelWindow>, std::string> {
      ++listings;
      return windows;
    };
    host.request_window_close = [this](std::uint64_t id) -> std::expected<void, std::string> {
      closed.push_back(id);
      return {};
    };
    host.process_image = [this](std::uint32_t pid) -> std::expected<platform::ProcessImage, std::string> {
      // A pid with no entry answers "Permission denied", as for window 6's owner 404.
      if (const auto found = programs.find(pid); found != programs.end()) return found->second;
      return std::unexpected(std::string("Permission denied"));
    };
    host.now_unix = [this] { return now; };
    return host;
  }
};

class PopupGuardPatrol : public testing::AccountCommandTest {
 protected:
  // Each window covers one case the patrol must skip, except 1 and 10, which their rules close.
  // Windows 2 to 5 share a program or title with window 1 and differ only in visibility, owner or
  // title, so only that difference can keep them open.
  PopupGuardPatrol() {
    const std::uint32_t own = platform::current_process_id();
    desktop.windows = {
        {.id = 1, .title = "今日资讯", .process_id = 100, .visible = true},          // closed by rule 6
        {.id = 2, .title = "今日资讯", .process_id = 100, .visible = false},         // hidden
        {.id = 3, .title = "今日资讯", .process_id = own, .visible = true},          // this program
        {.id = 4, .title = "", .process_id = 100, .visible = true},                  // no title
        {.id = 5, .title = "今日资讯", .process_id = 0, .visible = true},            // no owner
        {.id = 6, .title = "今日资讯", .process_id = 404, .visible = true},          // owner not readable
        {.id = 7, .title = "热点新闻", .process_id = 200, .visible = true},          // the system's own
        {.id = 8, .title = "热点新闻", .process_id = 300, .visible = true},          // the desktop shell
        {.id = 9, .title = "常用工具", .process_id = 100, .visible = true},          // no keyword
        {.id = 10, .title = "FF新推荐", .process_id = 400, .visible = true},         // closed by rule 7
    };
    desktop.programs = {
        {100, {.path = "/opt/Kuai Zip/KuaiZip_Update.exe"}},
        {200, {.path = "/usr/lib/sgnews-daemon", .system = true}},
        {300, {.path = "/usr/bin/nautilus"}},
        {400, {.path = "C:\\Program Files\\Flash\\FlashHelperService.exe"}},
    };
  }

  // Saves the config and fails the test if the save fails; patrol_round and the commands read what
  // is saved.
  static void store(const GuardConfig& config) { ASSERT_TRUE(save_guard_config(config)); }

  FakeDesktop desktop;
};

// With no saved config the guard is off, so the round neither lists windows nor creates the config
// file.
TEST_F(PopupGuardPatrol, WhileOffNoWindowIsListedAndNothingIsWritten) {
  const platform::ScopedHost fake(desktop.host());
  EXPECT_EQ(patrol_round(), 0u);
  EXPECT_EQ(desktop.listings, 0);
  EXPECT_FALSE(std::filesystem::exists(*popup_guard_path()));
}

// The stored remote rule would match window 8 (nautilus, 热点), yet only 1 and 10 close, so the
// shell window stays open even with a matching rule. Records use the lower-cased file name.
TEST_F(PopupGuardPatrol, ClosesMatchingWindowsAndRecordsEachOnceAMinute) {
  store(GuardConfig{.enabled = true, .remote_rules = {{.process = "nautilus", .title_keywords = {"热点"}}}});
  const platform::ScopedHost fake(desktop.host());
  EXPECT_EQ(patrol_round(), 2u);
  EXPECT_THAT(desktop.closed, ElementsAre(1u, 10u));
  EXPECT_TRUE(log.contains("[popup_guard] 已关闭弹窗: kuaizip_update.exe | 今日资讯"));
  auto config = load_guard_config();
  EXPECT_EQ(keys_of(config.records),
            (std::vector<std::string>{"kuaizip_update.exe|今日资讯@1800000000", "flashhelperservice.exe|FF新推荐@1800000000"}));

  // The pop-up reopened every round: closed each time, recorded again only a minute after its own newest
  // record (the other pop-up's record in between let it in at once the first time).
  desktop.windows.pop_back();
  // Moves the clock, clears the close list, runs one round and returns the newest record.
  const auto round_at = [&](std::int64_t offset) {
    desktop.now = kRoundAt + offset;
    desktop.closed.clear();
    patrol_round();
    return keys_of(load_guard_config().records).back();
  };
  // At +30 the flash record follows kuaizip's @0, so the repeat is recorded at once.
  EXPECT_EQ(round_at(30), "kuaizip_update.exe|今日资讯@1800000030");
  // At +89 it is 59 s after @30: the window still closes, but no record is added.
  EXPECT_EQ(round_at(89), "kuaizip_update.exe|今日资讯@1800000030");
  EXPECT_THAT(desktop.closed, ElementsAre(1u));
  EXPECT_EQ(round_at(90), "kuaizip_update.exe|今日资讯@1800000090");
  // Four records: kuaizip @0, flash @0, kuaizip @30, kuaizip @90.
  EXPECT_EQ(load_guard_config().records.size(), 4u);

  const auto whitelisted = value_of("popup_guard_unblock", {{"key", "kuaizip_update.exe|今日资讯"}});
  EXPECT_TRUE(whitelisted.is_null());
  desktop.closed.clear();
  desktop.now += 100;
  // A whitelisted key is neither closed nor recorded, even 100 s later.
  EXPECT_EQ(patrol_round(), 0u);
  EXPECT_TRUE(desktop.closed.empty());
  EXPECT_EQ(load_guard_config().records.size(), 4u);

  value_of("popup_guard_reblock", {{"key", "kuaizip_update.exe|今日资讯"}});
  // Reblocking takes the key off the whitelist, so the next round closes window 1 again.
  EXPECT_EQ(patrol_round(), 1u);
  EXPECT_THAT(desktop.closed, ElementsAre(1u));
}

using PopupGuardCommands = testing::AccountCommandTest;

// A fresh install is off with the seven built-in rules and no records or whitelist.
TEST_F(PopupGuardCommands, AFreshInstallationIsOffWithTheSevenBuiltInRules) {
  EXPECT_EQ(value_of("popup_guard_get_state").dump(),
            R"({"supported":true,"enabled":false,"rules_count":7,"records":[],"whitelist":[]})");
}

TEST_F(PopupGuardCommands, ChangesAreSavedWholeAndReadBack) {
  EXPECT_TRUE(value_of("popup_guard_set_enabled", {{"enabled", true}}).is_null());
  EXPECT_TRUE(log.contains("[popup_guard] enabled=true"));
  value_of("popup_guard_unblock", {{"key", "a.exe|广告"}});
  // Unblocking the same key twice stores it once; "b.exe|", with an empty title, is kept as given.
  value_of("popup_guard_unblock", {{"key", "a.exe|广告"}});
  value_of("popup_guard_unblock", {{"key", "b.exe|"}});
  auto state = value_of("popup_guard_get_state");
  EXPECT_TRUE(state["enabled"]);
  EXPECT_EQ(state["whitelist"].dump(), R"(["a.exe|广告","b.exe|"])");

  GuardConfig stored = load_guard_config();
  stored.records = {record(1, "a.exe", "广告")};
  stored.whitelist.push_back("a.exe|广告");  // a second equal entry written by hand
  ASSERT_TRUE(save_guard_config(stored));
  {
    // The shared value follows the file only when it is first used; put the hand-written one in place.
    *lock_guard_config() = stored;
  }
  // Reblock removes every equal entry, including the hand-written duplicate, leaving only
  // "b.exe|".
  value_of("popup_guard_reblock", {{"key", "a.exe|广告"}});
  value_of("popup_guard_clear_records");
  state = value_of("popup_guard_get_state");
  EXPECT_EQ(state["whitelist"].dump(), R"(["b.exe|"])");
  EXPECT_EQ(state["records"].dump(), "[]");
  const auto text = testing::read_file(*popup_guard_path());
  // The file is written with two-space indentation, and "enabled" comes first.
  EXPECT_TRUE(text.starts_with("{\n  \"enabled\": true,\n  \"whitelist\": [")) << text;

  EXPECT_THAT(error_of("popup_guard_set_enabled", {{"enabled", "yes"}}), ::testing::HasSubstr("invalid args `enabled`"));
}

TEST_F(PopupGuardCommands, AFailedSaveIsAnsweredAndTheSwitchStaysAsTheFileSays) {
  value_of("popup_guard_get_state");
  const auto folder = data.data_folder();
  std::filesystem::remove_all(folder);
  // A plain file in place of the data folder makes the next save fail.
  std::ofstream(folder) << "not a folder";

  const auto error = error_of("popup_guard_set_enabled", {{"enabled", true}});
  // The failure is returned as an error, not as a normal answer, and nothing is logged as enabled.
  EXPECT_NE(error, "(answered)");
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(log.contains("enabled=true"));

  std::filesystem::remove(folder);
  value_of("popup_guard_unblock", {{"key", "k"}});
  const auto state = value_of("popup_guard_get_state");
  // After a later successful save the switch is still off, so the refused value never reached the
  // shared config.
  EXPECT_FALSE(state["enabled"]) << "the refused change is not carried into a later save";
  EXPECT_EQ(state["whitelist"].dump(), R"(["k"])");
}

TEST_F(PopupGuardCommands, RefreshStoresTheUsableRemoteRulesWithoutAnyToken) {
  // Scripted answers in call order: a mixed rule list, a body without "rules", a 502, text that is
  // not JSON, and an empty list.
  cloud.script("GET", std::string(kRulesPath),
               {{.body = R"({"rules":[{"process":"AdPop","title_keywords":["弹窗",""]},)"
                         R"({"process":"a","title_keywords":["广告"]},{"process":"  ","title_keywords":["x"]}]})"},
                {.body = R"({"version":2})"},
                {.status = 502, .body = "bad gateway"},
                {.body = "not json"},
                {.body = R"({"rules":[]})"}});
  // Of three rules only AdPop survives: "a" is too short and "  " is blank. Its empty keyword goes
  // too, which is why the log counts 2 rules and 1 empty keyword dropped.
  EXPECT_EQ(value_of("popup_guard_refresh_rules"), 1);
  EXPECT_TRUE(only_request("GET", kRulesPath).header("Authorization").empty());
  EXPECT_TRUE(log.contains("[popup_guard] 远端规则已更新：1 条"));
  EXPECT_TRUE(log.contains("2 条规则，1 个空标题关键词"));
  auto stored = load_guard_config().remote_rules;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].process, "AdPop");
  EXPECT_THAT(stored[0].title_keywords, ElementsAre("弹窗"));
  // The rule count is the 7 built-in rules plus the 1 stored remote rule.
  EXPECT_EQ(value_of("popup_guard_get_state")["rules_count"], 8);

  EXPECT_TRUE(error_of("popup_guard_refresh_rules").starts_with("规则解析失败: "));
  EXPECT_EQ(error_of("popup_guard_refresh_rules"), "服务端错误 502 Bad Gateway");
  EXPECT_TRUE(error_of("popup_guard_refresh_rules").starts_with("响应解析失败: "));
  EXPECT_EQ(load_guard_config().remote_rules.size(), 1u) << "failures keep the stored rules";

  // An empty but valid list replaces the stored remote rules and reports 0.
  EXPECT_EQ(value_of("popup_guard_refresh_rules"), 0);
  EXPECT_TRUE(load_guard_config().remote_rules.empty());
}

}  // namespace
}  // namespace quillfen::popup_guard

/*
 * Tests the security-intel keyword lists. With no cache the built-in lists apply, and a JSON cache
 * in the data folder adds its cleaned keywords after the built-in ones. Matching is a
 * case-insensitive substring test, and a refresh fetches a cloud answer but stores it only when
 * its version is higher or the local cache cannot be loaded. Every fixture test gets its own
 * temporary data folder, so cache files never carry over between tests. The refresh tests also
 * install a scripted cloud, a clock the test can move and a stored login whose device token is
 * sent as a Bearer header.
 */
#include "security_intel.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/cloud_login.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"

namespace quillfen::security_intel {
namespace {

// Gives each test a fresh data folder; write_cache plants raw bytes and cache_text reads them back
// so tests can compare the file byte for byte.
class SecurityIntel : public ::testing::Test {
 protected:
  void write_cache(std::string_view text) const {
    // The folder may not exist yet; without this the stream would fail to open and the write would
    // be silently lost.
    std::filesystem::create_directories(data.data_folder());
    // Binary mode writes the text unchanged, so malformed JSON reaches the loader exactly as
    // given.
    std::ofstream(data.data_folder() / kCacheFile, std::ios::binary) << text;
  }
  std::string cache_text() const {
    std::ifstream in(data.data_folder() / kCacheFile, std::ios::binary);
    // Reads the whole file; if the file is absent the stream is failed and the result is an empty
    // string.
    return {std::istreambuf_iterator<char>(in), {}};
  }

  testing::TempDataFolder data;
};

// Builds an expected merged list: the built-in entries in their order, then the extra ones in
// theirs, which is the order the loaded lists are asserted to have.
std::vector<std::string> builtin_plus(std::span<const std::string_view> builtin, std::vector<std::string> extra) {
  std::vector<std::string> list(builtin.begin(), builtin.end());
  list.insert(list.end(), extra.begin(), extra.end());
  return list;
}

TEST_F(SecurityIntel, WithoutACacheTheBuiltInListsAreInForce) {
  const auto keywords = suspicious_keywords();
  EXPECT_EQ(keywords, builtin_plus(builtin_suspicious_keywords(), {}));
  // The counts 12 and 10 and the first entry pin the built-in lists, so any edit to them shows up
  // here.
  ASSERT_EQ(keywords.size(), 12u);
  EXPECT_EQ(keywords.front(), "DriverBooster");
  EXPECT_EQ(auto_uninstall_keywords().size(), 10u);
  // No file yields an empty optional, the same result a broken file gives.
  EXPECT_FALSE(load_intel_cache());
}

TEST_F(SecurityIntel, CachedKeywordsFollowTheBuiltInOnesWithoutDuplicatesOrUnsafeEntries) {
  // Both lists mix usable keywords with ones that must go: an empty string, a case-only repeat,
  // blank text, entries of one or two characters after trimming, and punctuation-only text in
  // ASCII or full width; padded entries are kept trimmed.
  write_cache(R"({"version":2,"suspicious_keywords":["baidu","Foo","","FOO","bar"],)"
              R"("auto_uninstall_keywords":["  ","a"," ab ","...","！？。"," spyware ","EvilTool"]})");
  // 'FOO' collapses into the earlier 'Foo', so the first spelling is the one kept.
  EXPECT_EQ(suspicious_keywords(), builtin_plus(builtin_suspicious_keywords(), {"Foo", "bar"}));
  EXPECT_EQ(auto_uninstall_keywords(), builtin_plus(builtin_auto_uninstall_keywords(), {"spyware", "EvilTool"}));
  // Read from the cache, the unusable keywords are already gone.
  const auto cache = load_intel_cache();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->auto_uninstall_keywords, (std::vector<std::string>{"spyware", "EvilTool"}));
  // Matches because 'eviltool.exe' contains 'EvilTool' when case is ignored; the spaced 'Evil
  // Tool' part alone would not match.
  EXPECT_TRUE(is_auto_uninstall_match("Evil Tool Pro / eviltool.exe"));
  EXPECT_FALSE(is_auto_uninstall_match("Notepad++")) << "no blank or one-letter keyword may match everything";
  // 'FooBar Helper' hits the cached 'Foo', so cached suspicious keywords take part in matching.
  EXPECT_TRUE(is_suspicious_software("FooBar Helper"));
  EXPECT_FALSE(is_suspicious_software("Visual Studio Code"));
}

// No fixture: find_matching_keyword takes its list explicitly and reads no file.
TEST(IntelKeywords, MatchingIsCaseInsensitiveContainment) {
  const auto keywords = builtin_plus(builtin_suspicious_keywords(), {});
  EXPECT_EQ(find_matching_keyword("C:\\Program Files\\DriverBooster\\db.exe", keywords), "DriverBooster");
  EXPECT_EQ(find_matching_keyword("driverbooster", keywords), "DriverBooster");
  // The keyword must occur as written apart from case, so an inserted space breaks the match.
  EXPECT_EQ(find_matching_keyword("Driver Booster", keywords), std::nullopt);
  // The result is the earliest matching keyword in list order, not an earlier position in the
  // text.
  EXPECT_EQ(find_matching_keyword("WPSCLOUDSVR.EXE", keywords), "WPSCloud") << "the first keyword in list order";
  // A non-ASCII prefix must not stop a built-in keyword from matching.
  EXPECT_TRUE(matches_any_keyword("ÄRGER-2345", keywords));
  // An empty keyword is contained in every text, so it must never count as a match.
  EXPECT_FALSE(matches_any_keyword("anything", {""}));
}

TEST_F(SecurityIntel, CacheRoundTripAndFileShape) {
  // A null percentage and an empty list pin the pretty-printed layout: two-space indent, keys in
  // declaration order, [] for an empty list and null for nullopt.
  const IntelCache cache{.version = 7,
                         .suspicious_keywords = {"Foo"},
                         .auto_uninstall_keywords = {},
                         .auto_treat_severe = true,
                         .reputation_sample_pct = std::nullopt,
                         .fetched_at = 1700000000};
  ASSERT_TRUE(save_intel_cache(cache));
  EXPECT_EQ(cache_text(),
            "{\n  \"version\": 7,\n  \"suspicious_keywords\": [\n    \"Foo\"\n  ],\n  \"auto_uninstall_keywords\": [],\n"
            "  \"auto_treat_severe\": true,\n  \"reputation_sample_pct\": null,\n  \"fetched_at\": 1700000000\n}");
  // Loading the written file gives back an equal struct, so nothing is lost on the round trip.
  EXPECT_EQ(load_intel_cache(), cache);
  // The cache path follows the data folder the fixture set up.
  EXPECT_EQ(intel_cache_path(), data.data_folder() / "security_intel.json");
}

TEST_F(SecurityIntel, AMisshapenCacheFileCountsAsNoCache) {
  // Loading a file is strict: a wrong type, a duplicate key, a negative time or a percentage above
  // 255 rejects the whole file, while missing and unknown keys are accepted.
  const struct {
    const char* name;
    const char* text;
    bool usable;
  } cases[] = {
      {"every key missing", "{}", true},
      {"unknown keys", R"({"version":1,"extra":[1,2]})", true},
      {"percentage 255", R"({"reputation_sample_pct":255})", true},
      {"version as a text", R"({"version":"3"})", false},
      {"negative fetched_at", R"({"fetched_at":-1})", false},
      {"percentage above 255", R"({"reputation_sample_pct":256})", false},
      {"a key given twice", R"({"version":1,"version":2})", false},
      {"not an object", "[1]", false},
      {"not JSON", "{", false},
  };
  // Each case overwrites the same file, so every result depends only on that case's text.
  for (const auto& c : cases) {
    write_cache(c.text);
    EXPECT_EQ(load_intel_cache().has_value(), c.usable) << c.name;
  }
}

// read_intel_answer never fails; a key with a wrong type or an out-of-range value takes its
// default alone while the other keys are still read.
TEST(IntelAnswer, EachKeyOfTheWrongTypeFallsBackAlone) {
  const struct {
    const char* name;
    const char* body;
    // Unlike the cache loader, percentages above 100 are clamped to 100 here, while negative or
    // fractional values fall back to unset.
    IntelCache expected;
  } cases[] = {
      {"all set", R"({"version":4,"suspicious_keywords":["x1y"],"auto_uninstall_keywords":["z2w"],)"
                  R"("auto_treat_severe":true,"reputation_sample_pct":30})",
       {.version = 4, .suspicious_keywords = {"x1y"}, .auto_uninstall_keywords = {"z2w"}, .auto_treat_severe = true,
        .reputation_sample_pct = 30u}},
      {"percentage capped", R"({"version":4,"reputation_sample_pct":250})", {.version = 4, .reputation_sample_pct = 100u}},
      {"negative percentage", R"({"reputation_sample_pct":-5})", {}},
      {"fractional percentage", R"({"reputation_sample_pct":1.5})", {}},
      {"a single text for a list", R"({"version":2,"auto_uninstall_keywords":"evil","suspicious_keywords":["ok1"]})",
       {.version = 2, .suspicious_keywords = {"ok1"}}},
      {"a list holding a number", R"({"suspicious_keywords":["ok1",3]})", {}},
      {"version as a text, flag as a text", R"({"version":"9","auto_treat_severe":"true"})", {}},
      {"version beyond 64 bits", R"({"version":18446744073709551615})", {}},
      {"not an object", R"([1,2])", {}},
  };
  // A bare string in place of a list drops only that list, and a list holding any non-string drops
  // the whole list rather than filtering it.
  for (const auto& c : cases) {
    // The body is parsed as generic JSON first, so only the key handling of read_intel_answer is
    // under test.
    const auto document = json::read<json::Any>(c.body);
    ASSERT_TRUE(document) << c.name;
    EXPECT_EQ(read_intel_answer(*document), c.expected) << c.name;
  }
}

// Only plain decimal digits, optionally after one '+', that fit in 64 bits are taken; spaces,
// suffixes, a lone sign, a minus, an empty value, an oversized number or an unset variable all
// give 86400.
TEST(IntelRefreshInterval, ParsedAfreshWithTheDefaultForAnythingElse) {
  const struct {
    std::optional<std::string> value;
    std::uint64_t secs;
  } cases[] = {{std::nullopt, 86400}, {"60", 60}, {"+60", 60}, {"0", 0},       {" 60", 86400},
               {"60s", 86400},        {"", 86400}, {"+", 86400}, {"-1", 86400}, {"99999999999999999999", 86400}};
  for (const auto& c : cases) {
    auto host = platform::host();
    // Only the refresh variable is overridden; every other name goes to the original env function,
    // captured by value.
    host.env = [&c, env = host.env](std::string_view name) -> std::optional<std::string> {
      return name == kRefreshVariable ? c.value : env(name);
    };
    // Scoped to one iteration, so each case sees only its own value.
    const platform::ScopedHost scoped(std::move(host));
    EXPECT_EQ(refresh_secs(), c.secs) << c.value.value_or("(unset)");
  }
}

// Adds a scripted cloud, a clock the test can move, trace-level log capture and a stored login
// valid 30 days from now, which refresh_once needs in order to authenticate.
class IntelRefresh : public SecurityIntel {
 protected:
  // The base fixture's data folder exists by now, so the login is written into it.
  IntelRefresh() { EXPECT_TRUE(testing::store_login(testing::sample_login(now, now + 30 * 86400))); }

  void answer(int status, std::string body) {
    cloud.script("GET", std::string(kIntelPath), {{.status = status, .body = std::move(body)}});
  }

  // Declared before host so the clock lambda reads an initialized value; tests advance it to see
  // fetched_at change.
  std::int64_t now = 1'765'000'000;
  testing::StandInCloud cloud;
  testing::ScopedCloudHost host{cloud.base_url(), [this] { return now; }};
  testing::LogCapture log{"quillfen_client=trace"};
};

TEST_F(IntelRefresh, ANewerVersionIsStoredAndAnEqualOneIsNot) {
  // -5 is not a valid percentage, so it falls back to unset while the version and keywords are
  // stored.
  answer(200, R"({"version":3,"suspicious_keywords":["NewThing"],"reputation_sample_pct":-5})");
  refresh_once(testing::kSampleHardwareId);
  const auto requests = cloud.requests_to("GET", kIntelPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), fmt::format("Bearer {}", testing::kSampleDeviceToken));
  auto stored = load_intel_cache();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->version, 3);
  EXPECT_EQ(stored->reputation_sample_pct, std::nullopt);
  // fetched_at is stamped from the clock, not taken from the answer.
  EXPECT_EQ(stored->fetched_at, static_cast<std::uint64_t>(now));
  // A log line naming version 3 is expected.
  EXPECT_TRUE(log.contains("[security_intel] 云端特征名单已更新到版本 3"));
  // The new keyword takes effect at once and matches inside a lower-case file name.
  EXPECT_TRUE(is_suspicious_software("newthing.exe"));

  const std::string before = cache_text();
  // The clock moves so that a rewritten file would differ in fetched_at; equal text proves the
  // file was not touched.
  now += 100;
  answer(200, R"({"version":3,"suspicious_keywords":["Other"]})");
  refresh_once(testing::kSampleHardwareId);
  EXPECT_EQ(cache_text(), before);
  // A separate log line, also naming version 3, is expected for the skipped update.
  EXPECT_TRUE(log.contains("[security_intel] 云端版本 3 不高于本地，跳过更新"));

  answer(200, R"({"version":2})");
  refresh_once(testing::kSampleHardwareId);
  EXPECT_EQ(cache_text(), before) << "a lower version never rolls the lists back";

  // Version 4 is stored, 250 is clamped to 100, and fetched_at takes the advanced clock.
  answer(200, R"({"version":4,"reputation_sample_pct":250})");
  refresh_once(testing::kSampleHardwareId);
  stored = load_intel_cache();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->version, 4);
  EXPECT_EQ(stored->reputation_sample_pct, 100u);
  EXPECT_EQ(stored->fetched_at, static_cast<std::uint64_t>(now));
}

// A cache that fails to load counts as having no version, so even version 0 replaces it; the
// wrong-typed list is dropped alone and the valid one is kept.
TEST_F(IntelRefresh, ADamagedCacheTakesAnyVersion) {
  write_cache(R"({"version":"3"})");
  answer(200, R"({"version":0,"auto_uninstall_keywords":"evil","suspicious_keywords":["Kept"]})");
  refresh_once(testing::kSampleHardwareId);
  const auto stored = load_intel_cache();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->version, 0);
  EXPECT_EQ(stored->suspicious_keywords, std::vector<std::string>{"Kept"});
  EXPECT_TRUE(stored->auto_uninstall_keywords.empty());
}

// Neither an HTTP error nor an unparsable 200 body changes the existing cache; each failure is
// only logged.
TEST_F(IntelRefresh, FailuresLeaveTheFileAndAreLogged) {
  write_cache(R"({"version":1})");
  const std::string before = cache_text();
  const struct {
    int status;
    const char* body;
    const char* logged;
  } cases[] = {
      {404, R"({"detail":"no"})", "特征拉取失败（用内置兜底名单，下轮重试）: security-intel 返回 404 Not Found"},
      {500, "oops", "security-intel 返回 500 Internal Server Error"},
      {200, "not json", "特征拉取失败（用内置兜底名单，下轮重试）: "},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    refresh_once(testing::kSampleHardwareId);
    // For 404 the whole message, prefix and status text, is checked; for 500 only the status part
    // and for bad JSON only the prefix.
    EXPECT_TRUE(log.contains(c.logged)) << c.status;
    EXPECT_EQ(cache_text(), before) << c.status;
  }
}

}  // namespace
}  // namespace quillfen::security_intel

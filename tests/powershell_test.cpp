/*
 * Tests the PowerShell helpers against a fake host runner. The tests cover the command line that
 * both run styles build, how raw output is trimmed, stripped of a leading byte-order mark or
 * refused, and how the JSON field readers coerce values. FakeRunner replaces the process host for
 * its lifetime with one whose runner records each request and returns a fixed outcome, so no real
 * shell starts. The exception is the test that expects no PowerShell to be found at all.
 */
#include "platform/powershell.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/stand_in_programs.h"

namespace quillfen::platform {
namespace {

using Outcome = std::expected<RunOutcome, RunFailure>;

// A host whose runner answers `outcome` and keeps the request it was given.
class FakeRunner {
 public:
  // The ScopedHost is built from make(), whose lambda captures this. requests_ is declared before
  // scoped_, so it exists before the fake host is installed and is destroyed only after the host
  // is restored.
  explicit FakeRunner(Outcome outcome) : scoped_(make(std::move(outcome))) {}
  const std::vector<RunRequest>& requests() const { return requests_; }

 private:
  Host make(Outcome outcome) {
    Host fake = host();
    // The outcome is captured by value and returned on every call, so one runner answers both run
    // styles alike while each request is appended for later checks.
    fake.run = [this, outcome](const RunRequest& request) {
      requests_.push_back(request);
      return outcome;
    };
    return fake;
  }
  std::vector<RunRequest> requests_;
  ScopedHost scoped_;
};

// Standard error is set to "noise", which never shows up in any expected answer, so the helpers
// are seen to read standard output only.
Outcome printed(std::string output, std::int32_t code = 0) {
  return RunOutcome{.exit_code = code, .standard_output = std::move(output), .standard_error = "noise"};
}

TEST(PowerShell, BothStylesStartPowerShellWithTheScriptAsOneArgumentAndATimeLimit) {
  const std::string script = R"(Get-Item "C:\a b"; echo 'x' | ConvertTo-Json -Compress)";
  FakeRunner runner(printed("{}"));
  ASSERT_TRUE(run_powershell(script));
  ASSERT_TRUE(run_powershell_utf8(script));

  ASSERT_EQ(runner.requests().size(), 2u);
  const std::vector<std::string> plain = {"-NoProfile", "-NonInteractive", "-Command", script};
  const std::vector<std::string> utf8 = {"-NoProfile", "-NonInteractive", "-Command",
                                         fmt::format("[Console]::OutputEncoding=[Text.Encoding]::UTF8; {}", script)};
  EXPECT_EQ(runner.requests()[0].arguments, plain);
  EXPECT_EQ(runner.requests()[1].arguments, utf8);
  for (const auto& request : runner.requests()) {
    EXPECT_EQ(request.program, "powershell");
    EXPECT_TRUE(request.extra_environment.empty());
    // Every request carries a positive time limit and no extra environment, whichever style built
    // it.
    EXPECT_GT(request.time_limit.count(), 0);
  }
}

TEST(PowerShell, OutputIsTrimmedFreedOfItsByteOrderMarkOrRefused) {
  struct Case {
    const char* label;
    Outcome outcome;
    std::optional<std::string> plain;
    std::optional<std::string> utf8;
  };
  // Empty or blank output reads as an empty string in the plain style but as none in the UTF-8
  // style. A nonzero exit code, invalid or cut UTF-8, a timeout and a start failure give none in
  // both styles.
  const Case cases[] = {
      {"trimmed", printed("  \r\n{\"a\":1}\r\n "), "{\"a\":1}", "{\"a\":1}"},
      {"byte-order mark", printed("\xEF\xBB\xBF[{\"名\":\"甲\"}]\r\n"), "[{\"名\":\"甲\"}]", "[{\"名\":\"甲\"}]"},
      {"empty", printed(""), "", std::nullopt},
      {"blank after the mark", printed("\xEF\xBB\xBF \n"), "", std::nullopt},
      {"exit code 1", printed("{\"a\":1}", 1), std::nullopt, std::nullopt},
      {"not UTF-8", printed("{\"a\":\"\xff\xfe\"}"), std::nullopt, std::nullopt},
      {"cut UTF-8", printed("\xE4\xB8"), std::nullopt, std::nullopt},
      {"never ends", std::unexpected(RunFailure{.stopped_at_limit = true, .text = "stopped at its time limit"}),
       std::nullopt, std::nullopt},
      {"cannot start", std::unexpected(RunFailure{.stopped_at_limit = false, .text = "No such file or directory"}),
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeRunner runner(c.outcome);
    EXPECT_EQ(run_powershell("x"), c.plain) << c.label;
    EXPECT_EQ(run_powershell_utf8("x"), c.utf8) << c.label;
  }
  // A byte-order mark anywhere else is content, not an encoding mark.
  FakeRunner runner(printed("a\xEF\xBB\xBF"));
  EXPECT_EQ(run_powershell("x"), "a\xEF\xBB\xBF");
}

TEST(PowerShell, OnThisSystemThereIsNoPowerShellAndTheAnswerIsNone) {
  testing::StandInPath path;
  EXPECT_EQ(run_powershell("Write-Output 1"), std::nullopt);
  EXPECT_EQ(run_powershell_utf8("Write-Output 1"), std::nullopt);
}

TEST(PowerShell, ItemsOfAnAnswer) {
  // An empty array, JSON null, unparsable text and empty input all give no items. A single object
  // is wrapped as one item, and a bare JSON string also becomes one item.
  EXPECT_TRUE(ps_json_items("[]").empty());
  EXPECT_TRUE(ps_json_items(" null ").empty());
  EXPECT_TRUE(ps_json_items("not json").empty());
  EXPECT_TRUE(ps_json_items("").empty());
  const auto one = ps_json_items("{\"a\":1}");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["a"], 1);
  EXPECT_EQ(ps_json_items("[{\"a\":1},{\"a\":2}]").size(), 2u);
  EXPECT_EQ(ps_json_items("[{\"a\":1},{\"a\":2}]")[1]["a"], 2);
  EXPECT_EQ(ps_json_items("\"text\""), std::vector<nlohmann::json>{"text"});
}

TEST(PowerShell, FieldReaders) {
  const auto item = nlohmann::json::parse(R"({"s":" 42 ","neg":-3,"frac":2.9,"negfrac":-2.5,"huge":1e30,
    "b":true,"n":null,"o":{},"a":[1],"bad":"4x","empty":"","big":18446744073709551615,"name":"  Intel  ","num":5})");
  // Numeric strings are read after trimming, so " 42 " gives 42. Negatives clamp to 0, fractions
  // cut toward zero (2.9 gives 2, -2.5 gives 0), and values past the 64-bit range saturate at
  // UINT64_MAX. Booleans, null, objects, arrays, malformed or empty strings and missing keys all
  // give none.
  const std::pair<const char*, std::optional<std::uint64_t>> numbers[] = {
      {"s", 42},          {"neg", 0},     {"frac", 2},    {"negfrac", 0},
      {"huge", UINT64_MAX}, {"b", std::nullopt}, {"n", std::nullopt}, {"o", std::nullopt},
      {"a", std::nullopt}, {"bad", std::nullopt}, {"empty", std::nullopt}, {"missing", std::nullopt},
      {"big", UINT64_MAX},
  };
  for (const auto& [key, expected] : numbers) EXPECT_EQ(json_field_u64(item, key), expected) << key;
  // A container that is not an object gives none, even when the key looks like an index into it.
  EXPECT_EQ(json_field_u64(nlohmann::json::array({1}), "0"), std::nullopt);

  // Strings come back trimmed. A number, a missing key or an item that is not an object reads as
  // an empty string rather than none.
  EXPECT_EQ(json_field_str(item, "name"), "Intel");
  EXPECT_EQ(json_field_str(item, "num"), "");
  EXPECT_EQ(json_field_str(item, "missing"), "");
  EXPECT_EQ(json_field_str(nlohmann::json("name"), "name"), "");
}

}  // namespace
}  // namespace quillfen::platform

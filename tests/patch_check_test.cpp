/*
 * Checks the patch report built from two PowerShell scripts, one counting installed hotfixes and
 * one printing the newest install date, against a fake host with a fixed clock. The fake answers
 * each script by its text, which is the last argument, records the scripts in order, and fails to
 * start any script without an answer. approximate_day_number turns a date into days since 1970
 * using average year and month lengths, and patch_check compares that with today to give a single
 * line.
 */
#include "patch_check.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/platform.h"

namespace quillfen::patch_check {
namespace {

// 2024-04-05 01:00 UTC: day 19818, thirty days after the approximate day number of 2024-03-05.
constexpr std::int64_t kApril5th2024 = 19818LL * 86400 + 3600;

// PowerShell as a fake: each script answers what the test sets, a missing one cannot be started.
class PatchCheck : public ::testing::Test {
 protected:
  // host_ is built from make(), whose lambda writes to answers and scripts; both are declared
  // before host_, so they already exist when it is installed.
  PatchCheck() : host_(make()) {}

  std::map<std::string, platform::RunOutcome> answers;
  std::vector<std::string> scripts;

 private:
  platform::Host make() {
    platform::Host fake = platform::host();
    // The clock is fixed at day 19818 plus one hour, so the ages below are exact.
    fake.now_unix = [] { return kApril5th2024; };
    fake.run = [this](const platform::RunRequest& request) -> std::expected<platform::RunOutcome, platform::RunFailure> {
      EXPECT_EQ(request.program, "powershell");
      scripts.push_back(request.arguments.back());
      const auto found = answers.find(request.arguments.back());
      if (found == answers.end()) return std::unexpected(platform::RunFailure{.text = "No such file or directory"});
      return found->second;
    };
    return fake;
  }
  platform::ScopedHost host_;
};

platform::RunOutcome printed(std::string text, std::int32_t code = 0) {
  return platform::RunOutcome{.exit_code = code, .standard_output = std::move(text)};
}

TEST(PatchDates, DayNumbersFollowTheApproximateYearAndMonth) {
  // Year 54 past 1970, month 3, day 5: 54 × 365.25 + 2 × 30.44 + 4 = 19788.38, truncated to 19788.
  EXPECT_EQ(approximate_day_number("2024-03-05"), 19788u);
  EXPECT_EQ(approximate_day_number("1970-01-01"), 0u);
  EXPECT_EQ(approximate_day_number("2024-02-31-extra"), 19783u);  // 54 × 365.25 + 30.44 + 30, truncated
  // Refused: month 0 or 13, day 32, a year before 1970, other separators, a non-digit day, a
  // leading space or a short string, while text after a valid date is accepted, as above.
  for (const char* refused : {"2024-13-05", "1969-12-31", "", "2024-03", "2024-00-10", "2024-03-32", "2024/03/05",
                              "2024-03-5x", " 2024-03-05"}) {
    EXPECT_EQ(approximate_day_number(refused), std::nullopt) << refused;
  }
}

TEST_F(PatchCheck, AgeDecidesBetweenNormalAndAdvice) {
  struct Case {
    const char* date;
    std::string line;
  };
  // Today is day 19818: 30 days back is still normal, 31 brings the advice, a date in the future
  // reads 0 days, and an unreadable date keeps the count with a note.
  const Case cases[] = {
      {"2024-03-05\r\n", "已装补丁 57 个，最近更新在 30 天前，状态正常"},
      {"2024-03-04", "已装补丁 57 个，最近一次更新在 31 天前——超过 30 天未更新，建议在客户端「体检」页确认后安排补丁更新"},
      {"2031-01-01", "已装补丁 57 个，最近更新在 0 天前，状态正常"},
      {"2024-13-05", "已装补丁 57 个（最近更新日期读取失败，建议手动检查）"},
      {"1969-03-05", "已装补丁 57 个（最近更新日期读取失败，建议手动检查）"},
      {"", "已装补丁 57 个（最近更新日期读取失败，建议手动检查）"},
  };
  // The count may carry spaces, a plus sign and a line end.
  answers[std::string(kCountScript)] = printed(" +57\n");
  for (const auto& [date, line] : cases) {
    answers[std::string(kNewestDateScript)] = printed(date);
    EXPECT_EQ(patch_check(), std::vector<std::string>{line}) << date;
  }
}

TEST_F(PatchCheck, AnUnknownCountWinsWhateverTheDateSays) {
  answers[std::string(kNewestDateScript)] = printed("2024-03-05");
  const std::string failed = "补丁信息读取失败（可能无权限或组件异常），建议手动检查 Windows 更新";
  // A non-zero exit, non-digits, a negative number or no output all give the one failure line.
  for (const auto& count : {printed("12", 1), printed("abc"), printed("-3"), printed("")}) {
    answers[std::string(kCountScript)] = count;
    EXPECT_EQ(patch_check(), std::vector<std::string>{failed});
  }
  answers.clear();  // no PowerShell at all
  scripts.clear();
  EXPECT_EQ(patch_check(), std::vector<std::string>{failed});
  // The date is asked for even after the count failed.
  EXPECT_EQ(scripts, (std::vector<std::string>{std::string(kCountScript), std::string(kNewestDateScript)}));
}

TEST_F(PatchCheck, NoHotFixesAndAFailingDateScript) {
  answers[std::string(kCountScript)] = printed("0");
  // The date script fails with exit 1, so a count of 0 is still reported, with the date note.
  answers[std::string(kNewestDateScript)] = printed("Cannot index into a null array.", 1);
  EXPECT_EQ(patch_check(), std::vector<std::string>{"已装补丁 0 个（最近更新日期读取失败，建议手动检查）"});
}

}  // namespace
}  // namespace quillfen::patch_check

/*
 * Builds the patch advice from two PowerShell outputs: the hot-fix count and the newest install
 * date. The count is parsed first, then the date is turned into an approximate day number. The age
 * is today's day count minus that number, never below zero. The outcome is one of four lines: the
 * count is unreadable, the date is unreadable, the last update is fresh, or it is older than 30
 * days.
 */
#include "patch_check.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "platform/platform.h"
#include "platform/powershell.h"
#include "text.h"

namespace quillfen::patch_check {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::uint64_t kFreshForDays = 30;

// The whole text must be the number: from_chars takes no leading spaces or '+', so " 12" and "+12"
// fail here, and a value too large for Number gives none.
template <typename Number>
std::optional<Number> whole_number(std::string_view text) {
  Number number{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// An unsigned decimal count, a leading "+" allowed.
std::optional<std::uint64_t> hotfix_count(const std::optional<std::string>& output) {
  if (!output) return std::nullopt;
  std::string_view text = text::trim(*output);
  // from_chars refuses a '+', so one leading '+' is dropped here; whitespace was already trimmed.
  if (text.starts_with('+')) text.remove_prefix(1);
  return whole_number<std::uint64_t>(text);
}

}  // namespace

std::optional<std::uint64_t> approximate_day_number(std::string_view date) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const auto dash = date.find('-', start);
    pieces.push_back(date.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // Fewer than three dash-separated pieces, as in "2024-03", is no date.
  if (pieces.size() < 3) return std::nullopt;
  const auto year = whole_number<std::int64_t>(pieces[0]);
  const auto month = whole_number<std::int64_t>(pieces[1]);
  const auto day = whole_number<std::int64_t>(pieces[2]);
  if (!year || !month || !day) return std::nullopt;
  // Any day up to 31 is taken for every month, so "2024-02-31" still gives a number.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *year < 1970) return std::nullopt;
  const double days = static_cast<double>(*year - 1970) * 365.25 + static_cast<double>(*month - 1) * 30.44 +
                      static_cast<double>(*day - 1);
  // Years far beyond any real date would not fit; they only ever give an age of 0.
  if (!(days < 1.8e19)) return std::uint64_t{UINT64_MAX};
  return static_cast<std::uint64_t>(std::trunc(days));
}

std::vector<std::string> patch_check() {
  const auto count = hotfix_count(platform::run_powershell(kCountScript));
  const auto date_output = platform::run_powershell(kNewestDateScript);
  const auto day_number = date_output ? approximate_day_number(text::trim(*date_output)) : std::nullopt;

  // A count failure wins: even with a readable date, only the failure line is returned.
  if (!count) return {"补丁信息读取失败（可能无权限或组件异常），建议手动检查 Windows 更新"};
  if (!day_number) return {fmt::format("已装补丁 {} 个（最近更新日期读取失败，建议手动检查）", *count)};

  const std::int64_t now = platform::host().now_unix();
  // `today` is an exact count of whole days, while the install date is approximate (2024-03-05 is
  // exactly day 19787 against 19788), so the age can be a day off. A clock at or before 1970 gives
  // 0.
  const std::uint64_t today = now > 0 ? static_cast<std::uint64_t>(now / kSecondsPerDay) : 0;
  // An install date after today gives an age of 0 rather than wrapping around.
  const std::uint64_t age = today > *day_number ? today - *day_number : 0;
  // Thirty days still counts as fresh: with today 19818 and day 19788, the age is 30 and the first
  // line is chosen.
  if (age <= kFreshForDays) return {fmt::format("已装补丁 {} 个，最近更新在 {} 天前，状态正常", *count, age)};
  return {fmt::format("已装补丁 {} 个，最近一次更新在 {} 天前——超过 30 天未更新，建议在客户端「体检」页确认后安排补丁更新",
                      *count, age)};
}

}  // namespace quillfen::patch_check

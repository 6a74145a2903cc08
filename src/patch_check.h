#pragma once

// The patch check: how many hot-fixes Windows has installed and how long ago the newest one came, turned
// into one line of advice. Blocks its thread while two short PowerShell scripts run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::patch_check {

inline constexpr std::string_view kCountScript = "(Get-HotFix).Count";
inline constexpr std::string_view kNewestDateScript =
    "(Get-HotFix | Sort-Object InstalledOn)[-1].InstalledOn.ToString('yyyy-MM-dd')";

// Days since 1970 by the 365.25-day year and the 30.44-day month (not a calendar): 2024-03-05 gives 19788.
// None when the text is no "year-month-day" with a month of 1 to 12, a day of 1 to 31 and a year from 1970.
std::optional<std::uint64_t> approximate_day_number(std::string_view date);

// Always exactly one line.
std::vector<std::string> patch_check();

}  // namespace quillfen::patch_check

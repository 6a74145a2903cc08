/*
 * Reads the processor's temperature from the ACPI thermal zones, falling back to the thermal-zone
 * performance counter, and grades it without changing anything. hottest turns one query's rows
 * into the highest in-range Celsius value, read_celsius picks the source, and read_cpu_temperature
 * rounds and grades the result. The module's scan and treat_thermal each read the sensors anew.
 */
#include "repair/m6_thermal.h"

#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

namespace quillfen::repair {

namespace {

constexpr double kZeroCelsiusKelvin = 273.15;
constexpr double kLowestCounted = -20;
// Readings outside -20 to 130 °C are skipped, so a stray value from one zone cannot become the
// result.
constexpr double kHighestCounted = 130;
constexpr std::uint32_t kWarmCelsius = 75;
// Rounded readings below 75 grade low, 75 to 84 grade medium, and 85 and up grade high.
constexpr std::uint32_t kHotCelsius = 85;

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// std::from_chars takes no leading '+', so one is dropped first. A second one as in "++40", an
// empty text, or anything left unread such as "40 K" gives none.
std::optional<double> number_of_text(std::string_view text) {
  text = trimmed(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The highest reading in the counted range of the rows' `field`, given in units of `kelvin_per_unit`.
std::optional<double> hottest(const std::vector<platform::QueryRow>& rows, std::string_view field, double kelvin_per_unit,
                              bool skip_total) {
  std::optional<double> best;
  for (const auto& row : rows) {
    if (skip_total) {
      const auto name = row.find("Name");
      if (name != row.end()) {
        // The counter's _Total row is skipped so that only the per-zone rows are compared.
        if (const auto* text = std::get_if<std::string>(&name->second); text && *text == "_Total") continue;
      }
    }
    const auto value = row.find(std::string(field));
    if (value == row.end()) continue;
    const auto number = wmi_number(value->second);
    if (!number) continue;
    // Example: an ACPI value of 3132 tenths gives 313.2 K, or 40.05 °C. A counter value of 318
    // gives 44.85 °C.
    const double celsius = *number * kelvin_per_unit - kZeroCelsiusKelvin;
    // The range test is negated so that a NaN, which from_chars can read from text, fails it and
    // is skipped.
    if (!(celsius >= kLowestCounted && celsius <= kHighestCounted)) continue;
    if (!best || celsius > *best) best = celsius;
  }
  return best;
}

std::optional<double> read_celsius() {
  const auto& host = platform::host();
  // The ACPI zones give tenths of a kelvin.
  if (auto rows = host.query(kAcpiZoneNamespace, kAcpiZoneQuery)) {
    // An ACPI query that succeeds but yields no in-range value still falls through to the counter.
    if (auto reading = hottest(*rows, "CurrentTemperature", 0.1, false)) return reading;
  }
  // The performance counter gives whole kelvin.
  if (auto rows = host.query(kCounterNamespace, kCounterQuery)) return hottest(*rows, "Temperature", 1.0, true);
  return std::nullopt;
}

}  // namespace

std::optional<double> wmi_number(const platform::QueryValue& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return static_cast<double>(*integer);
  if (const auto* integer = std::get_if<std::uint64_t>(&value)) return static_cast<double>(*integer);
  if (const auto* number = std::get_if<double>(&value)) return *number;
  if (const auto* text = std::get_if<std::string>(&value)) return number_of_text(*text);
  return std::nullopt;
}

ThermalScan read_cpu_temperature() {
  ThermalScan result;
  const auto reading = read_celsius();
  if (!reading) {
    result.scan = ModuleScan{
        .severity = "low",
        .detected = false,
        .findings = {"无法读取 CPU 温度（传感器权限不足或本机无温度传感器），可用鲁大师等工具人工确认散热状态"}};
    return result;
  }
  // std::round takes halves away from zero, so 74.5 °C becomes 75 and counts as medium. Results at
  // or below zero become 0.
  const double rounded = std::round(*reading);
  result.has_reading = true;
  result.celsius = rounded <= 0 ? 0 : static_cast<std::uint32_t>(rounded);
  if (result.celsius < kWarmCelsius) {
    result.scan = ModuleScan{.severity = "low", .detected = false, .findings = {}};
  } else {
    result.scan = ModuleScan{.severity = result.celsius >= kHotCelsius ? "high" : "medium",
                             .detected = true,
                             .findings = {fmt::format("CPU 温度 {}°C", result.celsius)}};
  }
  return result;
}

TreatmentOutput treat_thermal(bool dry_run) {
  TreatmentOutput output;
  if (dry_run) {
    output.lines.emplace_back("试装：将读取温度并给出散热建议（不改动任何设置）");
    return output;
  }
  // The sensors are read again rather than reusing an earlier scan, so the printed value can
  // differ from one graded before.
  const ThermalScan scan = read_cpu_temperature();
  if (!scan.has_reading) {
    output.lines = {"无法读取 CPU 温度（传感器权限不足），本项不做自动判断",
                    "建议：用鲁大师 / HWiNFO 等工具看实时温度，待机长期 >70°C 或满载 >90°C 需清灰/换硅脂"};
    return output;
  }
  output.lines.push_back(fmt::format("当前 CPU 温度约 {}°C", scan.celsius));
  if (scan.scan.detected) {
    output.lines.insert(output.lines.end(),
                        {"温度偏高，建议：关机后清理出风口灰尘（台式机/笔记本清灰）",
                         "建议：使用 2 年以上可考虑更换 CPU 导热硅脂（找专业维修操作）",
                         "建议：别把笔记本放在床上/沙发等软面上用，垫高底部帮助进风",
                         "临时缓解：关闭暂时不用的高占用程序；以上均为建议，不自动执行"});
  } else {
    output.lines.emplace_back("散热正常，无需处理");
  }
  return output;
}

RepairModule thermal_module() {
  return RepairModule{.scan = [] { return ScanReport{.scan = read_cpu_temperature().scan, .startup_items = 0, .every_source_read = false}; },
                      .treat = treat_thermal};
}

}  // namespace quillfen::repair

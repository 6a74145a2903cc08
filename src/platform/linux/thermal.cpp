// The ACPI thermal zones as the kernel lists them under /sys/class/thermal. The kernel reads each zone's
// temperature in tenths of a kelvin and shows it as millidegrees Celsius, taking 2732 tenths as 0 °C;
// the rows give back the zone's own value.
#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "platform/linux/linux.h"

namespace quillfen::platform::linux_host {

namespace {

constexpr std::string_view kAcpiZoneType = "acpitz";
constexpr std::int64_t kZeroCelsiusTenths = 2732;

std::optional<std::string> first_line(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) return std::nullopt;
  return line;
}

}  // namespace

std::expected<std::vector<QueryRow>, std::string> acpi_thermal_zone_rows(const std::filesystem::path& root) {
  std::error_code error;
  std::filesystem::directory_iterator it(root, error);
  if (error) return std::unexpected(fmt::format("cannot list {}: {}", root.string(), error.message()));
  std::vector<std::filesystem::path> zones;
  for (std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("thermal_zone")) zones.push_back(it->path());
  }
  std::ranges::sort(zones);
  std::vector<QueryRow> rows;
  for (const auto& zone : zones) {
    if (first_line(zone / "type") != kAcpiZoneType) continue;
    const auto temp = first_line(zone / "temp");
    if (!temp) continue;
    std::int64_t millidegrees = 0;
    const auto [end, parse_error] = std::from_chars(temp->data(), temp->data() + temp->size(), millidegrees);
    if (parse_error != std::errc() || end != temp->data() + temp->size()) continue;
    const std::int64_t tenths = millidegrees / 100 + kZeroCelsiusTenths;
    if (tenths < 0) continue;
    rows.push_back(QueryRow{{"CurrentTemperature", static_cast<std::uint64_t>(tenths)}});
  }
  return rows;
}

}  // namespace quillfen::platform::linux_host

/*
 * Declares the report's record types, their JSON mappings, the scripts and the entry points. Each
 * struct is paired with a json_record function whose field names are the keys sent to the
 * interface. Readings that may be absent are std::optional members mapped with json::optional, and
 * every other field is required. Each struct defaults operator== so that HardwareReport, which
 * holds the others, can compare whole reports member by member.
 */
#pragma once

// One read-only report of the PC's physical parts: disks with their health and wear counters, the
// battery's wear, memory modules, graphics adapters and the mainboard, with warnings, a one-line summary and
// notes on what could not be read. Five PowerShell scripts run one after another; the report never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace quillfen::ui {
class CommandBodies;
}

namespace quillfen::hardware_health {

inline constexpr std::string_view kTarget = "quillfen_client::hardware_health";

// One physical disk as the disk script reports it.
struct DiskHealth {
  std::string name;
  std::string media_type;
  std::string bus_type;
  // The raw status text. Empty or "healthy" in any case gives no warning; anything else adds one.
  std::string health_status;
  // Stays 0 when the script gave no size.
  std::uint64_t size_gb = 0;
  // Empty when the reliability counter could not be read. When this and temperature_c are both
  // empty, note is set.
  std::optional<std::uint64_t> power_on_hours;
  std::optional<std::uint64_t> temperature_c;
  // Empty unless both counters are missing.
  std::string note;
  bool operator==(const DiskHealth&) const = default;
};

constexpr auto json_record(const DiskHealth*) {
  using D = DiskHealth;
  return json::record<D>("DiskHealth", json::required("name", &D::name), json::required("media_type", &D::media_type),
                         json::required("bus_type", &D::bus_type), json::required("health_status", &D::health_status),
                         json::required("size_gb", &D::size_gb), json::optional("power_on_hours", &D::power_on_hours),
                         json::optional("temperature_c", &D::temperature_c), json::required("note", &D::note));
}

struct BatteryInfo {
  std::string name;
  std::optional<std::uint64_t> charge_percent;
  std::optional<std::uint64_t> design_capacity_mwh;
  std::optional<std::uint64_t> full_charge_capacity_mwh;
  // Set only when both capacities are present, design is nonzero and design is at least full. The
  // value is a truncated whole percent.
  std::optional<std::uint64_t> wear_percent;
  // hardware_health_report leaves this empty; the capacity note goes to HardwareReport::notes
  // instead.
  std::string note;
  bool operator==(const BatteryInfo&) const = default;
};

constexpr auto json_record(const BatteryInfo*) {
  using B = BatteryInfo;
  return json::record<B>("BatteryInfo", json::required("name", &B::name),
                         json::optional("charge_percent", &B::charge_percent),
                         json::optional("design_capacity_mwh", &B::design_capacity_mwh),
                         json::optional("full_charge_capacity_mwh", &B::full_charge_capacity_mwh),
                         json::optional("wear_percent", &B::wear_percent), json::required("note", &B::note));
}

struct MemoryStick {
  std::string slot;
  std::string manufacturer;
  std::string part_number;
  // Rounded to whole GB, or 0 when missing. Summed into HardwareReport::memory_total_gb.
  std::uint64_t capacity_gb = 0;
  // 0 when the script gave no speed.
  std::uint64_t speed_mhz = 0;
  bool operator==(const MemoryStick&) const = default;
};

constexpr auto json_record(const MemoryStick*) {
  using M = MemoryStick;
  return json::record<M>("MemoryStick", json::required("slot", &M::slot),
                         json::required("manufacturer", &M::manufacturer),
                         json::required("part_number", &M::part_number), json::required("capacity_gb", &M::capacity_gb),
                         json::required("speed_mhz", &M::speed_mhz));
}

struct GpuInfo {
  std::string name;
  // 0 when no value could be read.
  std::uint64_t vram_gb = 0;
  std::string driver_version;
  // Empty or "ok" in any case gives no warning; anything else adds one.
  std::string status;
  bool operator==(const GpuInfo&) const = default;
};

constexpr auto json_record(const GpuInfo*) {
  using G = GpuInfo;
  return json::record<G>("GpuInfo", json::required("name", &G::name), json::required("vram_gb", &G::vram_gb),
                         json::required("driver_version", &G::driver_version), json::required("status", &G::status));
}

// Only the first baseboard the script finds.
struct BaseboardInfo {
  std::string manufacturer;
  std::string product;
  bool operator==(const BaseboardInfo&) const = default;
};

constexpr auto json_record(const BaseboardInfo*) {
  return json::record<BaseboardInfo>("BaseboardInfo",
                                     json::required("manufacturer", &BaseboardInfo::manufacturer),
                                     json::required("product", &BaseboardInfo::product));
}

struct HardwareReport {
  // Defaults to true, and hardware_health_report does not change it.
  bool supported = true;
  std::vector<DiskHealth> disks;
  // Empty when no battery was reported. It is present even when wear could not be computed.
  std::optional<BatteryInfo> battery;
  std::vector<MemoryStick> memory;
  // The sum of capacity_gb over memory.
  std::uint64_t memory_total_gb = 0;
  std::vector<GpuInfo> gpus;
  // Empty when the baseboard script printed nothing.
  std::optional<BaseboardInfo> baseboard;
  // In order: disk warnings, then battery, then adapters.
  std::vector<std::string> warnings;
  // The count of warnings if there are any; otherwise the disk and wear parts, the nothing-read
  // message, or a plain read-complete line.
  std::string summary;
  // One line per failed reading, in script order. A per-disk counter note lives in
  // DiskHealth::note instead.
  std::vector<std::string> notes;
  bool operator==(const HardwareReport&) const = default;
};

constexpr auto json_record(const HardwareReport*) {
  using H = HardwareReport;
  return json::record<H>("HardwareReport", json::required("supported", &H::supported),
                         json::required("disks", &H::disks), json::optional("battery", &H::battery),
                         json::required("memory", &H::memory), json::required("memory_total_gb", &H::memory_total_gb),
                         json::required("gpus", &H::gpus), json::optional("baseboard", &H::baseboard),
                         json::required("warnings", &H::warnings), json::required("summary", &H::summary),
                         json::required("notes", &H::notes));
}

// The scripts, in the order they run.
extern const std::string_view kDiskScript;
extern const std::string_view kBatteryScript;
extern const std::string_view kMemoryScript;
extern const std::string_view kGraphicsScript;
extern const std::string_view kBaseboardScript;

// Runs all five scripts in the calling thread, one after another, and always answers a report.
HardwareReport hardware_health_report();

// `get_hardware_health`.
void add_hardware_health_commands(ui::CommandBodies& bodies);

}  // namespace quillfen::hardware_health

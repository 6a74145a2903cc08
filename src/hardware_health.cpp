/*
 * Builds the hardware report by running five PowerShell scripts in a fixed order. Each script
 * prints JSON that is split into items, and the items become typed records. A reading that fails
 * adds a note instead of an error, while a missing battery or baseboard simply stays absent. After
 * reading, fixed thresholds turn disk health, disk temperature, battery wear and adapter status
 * into warnings. The summary is then chosen from the warnings, the successful readings or a
 * nothing-read message, and add_hardware_health_commands hands the whole report to the interface
 * as JSON.
 */
#include "hardware_health.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/powershell.h"
#include "ui/command_bodies.h"

namespace quillfen::hardware_health {

// Reliability counters are read per disk inside a try and may be missing. A counter that is absent
// or zero is printed as $null rather than a number. Size is rounded to whole GB.
const std::string_view kDiskScript = R"ps(
Get-PhysicalDisk | ForEach-Object {
  $c = $null
  try { $c = $_ | Get-StorageReliabilityCounter -ErrorAction SilentlyContinue } catch {}
  [PSCustomObject]@{
    Name = "$($_.FriendlyName)"
    MediaType = "$($_.MediaType)"
    BusType = "$($_.BusType)"
    HealthStatus = "$($_.HealthStatus)"
    SizeGB = [math]::Round($_.Size / 1GB, 0)
    PowerOnHours = $(if ($c -and $c.PowerOnHours) { $c.PowerOnHours } else { $null })
    Temperature = $(if ($c -and $c.Temperature) { $c.Temperature } else { $null })
  }
} | ConvertTo-Json
)ps";

const std::string_view kBatteryScript = R"ps(
$b = Get-CimInstance Win32_Battery -ErrorAction SilentlyContinue | Select-Object -First 1
if ($null -eq $b) { return }
$design = $null
$full = $null
try {
  $s = Get-CimInstance -Namespace root\wmi -ClassName BatteryStaticData -ErrorAction SilentlyContinue | Select-Object -First 1
  if ($s) { $design = $s.DesignedCapacity }
  $f = Get-CimInstance -Namespace root\wmi -ClassName BatteryFullChargedCapacity -ErrorAction SilentlyContinue | Select-Object -First 1
  if ($f) { $full = $f.FullChargedCapacity }
} catch {}
[PSCustomObject]@{
  Name = "$($b.Name)"
  Charge = $b.EstimatedChargeRemaining
  DesignCapacity = $design
  FullChargeCapacity = $full
} | ConvertTo-Json
)ps";

// Prints one item per installed module. Trim removes the padding around the manufacturer and part
// number.
const std::string_view kMemoryScript = R"ps(
Get-CimInstance Win32_PhysicalMemory -ErrorAction SilentlyContinue | ForEach-Object {
  [PSCustomObject]@{
    Slot = "$($_.DeviceLocator)"
    Manufacturer = "$($_.Manufacturer)".Trim()
    PartNumber = "$($_.PartNumber)".Trim()
    CapacityGB = [math]::Round($_.Capacity / 1GB, 0)
    SpeedMHz = $_.Speed
  }
} | ConvertTo-Json
)ps";

// Prints one item per video controller, with AdapterRAM converted to GB and rounded to one
// decimal.
const std::string_view kGraphicsScript = R"ps(
Get-CimInstance Win32_VideoController -ErrorAction SilentlyContinue | ForEach-Object {
  [PSCustomObject]@{
    Name = "$($_.Name)"
    VramGB = [math]::Round($_.AdapterRAM / 1GB, 1)
    DriverVersion = "$($_.DriverVersion)"
    Status = "$($_.Status)"
  }
} | ConvertTo-Json
)ps";

// Prints only the first baseboard, and nothing when there is none.
const std::string_view kBaseboardScript = R"ps(
$b = Get-CimInstance Win32_BaseBoard -ErrorAction SilentlyContinue | Select-Object -First 1
if ($null -eq $b) { return }
[PSCustomObject]@{ Manufacturer = "$($b.Manufacturer)".Trim(); Product = "$($b.Product)".Trim() } | ConvertTo-Json
)ps";

namespace {

// The comparison is strict: 69°C gives no warning, 70°C does.
constexpr std::uint64_t kDiskTemperatureLimitC = 69;  // warned above
// The comparison is strict here too: 30% wear gives no warning, 31% does.
constexpr std::uint64_t kBatteryWearLimitPercent = 30;

constexpr std::string_view kDiskCountersNote = "通电时长/温度读不到（该接口不支持时正常）";
constexpr std::string_view kDiskReadNote = "硬盘 SMART 读取失败（可能无权限或接口不支持），已跳过";
constexpr std::string_view kBatteryCapacityNote = "电池容量读不到，无法计算损耗（部分机型正常）";
constexpr std::string_view kMemoryReadNote = "内存信息读取失败";
constexpr std::string_view kGraphicsReadNote = "显卡信息读取失败";
constexpr std::string_view kNothingReadSummary = "硬件信息读取失败，请查看下方说明";

// The items the script printed; none when it could not run, failed, or printed nothing readable or no item.
std::optional<std::vector<nlohmann::json>> script_items(std::string_view script) {
  const auto output = platform::run_powershell_utf8(script);
  if (!output) return std::nullopt;
  auto items = platform::ps_json_items(*output);
  // An empty item list is folded into none. A script that prints nothing therefore looks the same
  // to callers as one that failed.
  if (items.empty()) return std::nullopt;
  return items;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // ranges::equal also compares lengths, so "Healthy" matches but "Healthy " does not. The cast to
  // unsigned char keeps tolower defined for bytes above 127.
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

DiskHealth disk_of(const nlohmann::json& item) {
  using platform::json_field_str;
  using platform::json_field_u64;
  DiskHealth disk{.name = json_field_str(item, "Name"),
                  .media_type = json_field_str(item, "MediaType"),
                  .bus_type = json_field_str(item, "BusType"),
                  .health_status = json_field_str(item, "HealthStatus"),
                  .size_gb = json_field_u64(item, "SizeGB").value_or(0),
                  .power_on_hours = json_field_u64(item, "PowerOnHours"),
                  .temperature_c = json_field_u64(item, "Temperature")};
  // The note is set only when both counters are missing; with one of them present there is no
  // note.
  if (!disk.power_on_hours && !disk.temperature_c) disk.note = std::string(kDiskCountersNote);
  return disk;
}

}  // namespace

HardwareReport hardware_health_report() {
  using platform::json_field_str;
  using platform::json_field_u64;
  HardwareReport report;

  const auto disks = script_items(kDiskScript);
  // disks_read also decides whether the disk count appears in the summary, and whether the
  // nothing-read message is possible.
  const bool disks_read = disks && !disks->empty();
  if (disks_read) {
    for (const auto& item : *disks) report.disks.push_back(disk_of(item));
  } else {
    report.notes.emplace_back(kDiskReadNote);
  }

  if (const auto batteries = script_items(kBatteryScript); batteries) {
    // Only the first item is read, matching the script's single battery.
    const auto& item = batteries->front();
    BatteryInfo battery{.name = json_field_str(item, "Name"),
                        .charge_percent = json_field_u64(item, "Charge"),
                        .design_capacity_mwh = json_field_u64(item, "DesignCapacity"),
                        .full_charge_capacity_mwh = json_field_u64(item, "FullChargeCapacity")};
    const auto design = battery.design_capacity_mwh;
    const auto full = battery.full_charge_capacity_mwh;
    // If either capacity is missing, the note is added and wear_percent stays empty.
    if (!design || !full) {
      report.notes.emplace_back(kBatteryCapacityNote);
    } else if (*design != 0 && *design >= *full) {
      battery.wear_percent = (*design - *full) * 100 / *design;
    }
    report.battery = std::move(battery);
  }

  const auto modules = script_items(kMemoryScript);
  if (modules) {
    for (const auto& item : *modules) {
      report.memory.push_back({.slot = json_field_str(item, "Slot"),
                               .manufacturer = json_field_str(item, "Manufacturer"),
                               .part_number = json_field_str(item, "PartNumber"),
                               .capacity_gb = json_field_u64(item, "CapacityGB").value_or(0),
                               .speed_mhz = json_field_u64(item, "SpeedMHz").value_or(0)});
      // The total sums the rounded per-module sizes, for example two 8 GB modules give 16.
      report.memory_total_gb += report.memory.back().capacity_gb;
    }
  } else {
    report.notes.emplace_back(kMemoryReadNote);
  }

  const auto adapters = script_items(kGraphicsScript);
  if (adapters) {
    for (const auto& item : *adapters) {
      report.gpus.push_back({.name = json_field_str(item, "Name"),
                             .vram_gb = json_field_u64(item, "VramGB").value_or(0),
                             .driver_version = json_field_str(item, "DriverVersion"),
                             .status = json_field_str(item, "Status")});
    }
  } else {
    report.notes.emplace_back(kGraphicsReadNote);
  }

  if (const auto boards = script_items(kBaseboardScript); boards) {
    report.baseboard = BaseboardInfo{.manufacturer = json_field_str(boards->front(), "Manufacturer"),
                                     .product = json_field_str(boards->front(), "Product")};
  }

  for (const auto& disk : report.disks) {
    // An empty status gives no warning. Any other status that is not "healthy", in any case,
    // warns.
    if (!disk.health_status.empty() && !equals_ignoring_ascii_case(disk.health_status, "healthy")) {
      report.warnings.push_back(
          fmt::format("硬盘「{}」健康状态异常（{}），请尽快备份重要数据", disk.name, disk.health_status));
    }
    if (disk.temperature_c && *disk.temperature_c > kDiskTemperatureLimitC) {
      report.warnings.push_back(fmt::format("硬盘「{}」温度 {}°C 偏高，注意散热", disk.name, *disk.temperature_c));
    }
  }
  // Wear above the limit warns. When wear could not be computed there is no warning.
  if (report.battery && report.battery->wear_percent && *report.battery->wear_percent > kBatteryWearLimitPercent) {
    report.warnings.push_back(fmt::format("电池损耗 {}%（超过 {}%），续航会明显变短，建议考虑更换电池",
                                          *report.battery->wear_percent, kBatteryWearLimitPercent));
  }
  for (const auto& gpu : report.gpus) {
    // As with disks, an empty status passes and anything other than "ok", in any case, warns.
    if (!gpu.status.empty() && !equals_ignoring_ascii_case(gpu.status, "ok")) {
      report.warnings.push_back(fmt::format("显卡「{}」状态异常（{}），建议检查驱动", gpu.name, gpu.status));
    }
  }

  // Warnings take precedence. The summary then gives only their count.
  if (!report.warnings.empty()) {
    report.summary = fmt::format("发现 {} 项硬件告警，请查看下方详情", report.warnings.size());
  } else {
    std::vector<std::string> parts;
    // The disk count is included only when the disk script produced items. Battery wear is
    // included only when it was computed.
    if (disks_read) parts.push_back(fmt::format("{} 块硬盘健康", report.disks.size()));
    if (report.battery && report.battery->wear_percent) {
      parts.push_back(fmt::format("电池损耗 {}%", *report.battery->wear_percent));
    }
    if (!parts.empty()) {
      report.summary = fmt::format("硬件状态良好：{}", fmt::join(parts, "，"));
    } else if (!disks_read && !modules && !adapters) {
      // Not one of the readings that can fail came back: finished reading would not say what happened.
      report.summary = std::string(kNothingReadSummary);
    } else {
      // Reached when something was read but there is no disk count or wear to show, for example
      // when memory was read but the disk script failed.
      report.summary = "硬件信息读取完成";
    }
  }
  return report;
}

void add_hardware_health_commands(ui::CommandBodies& bodies) {
  // The command ignores its arguments and the app handle. Each call runs all five scripts anew.
  bodies.add_inline("get_hardware_health", [](const ui::Args&, const shell::AppHandle&) -> ui::Result {
    return json::write(hardware_health_report());
  });
}

}  // namespace quillfen::hardware_health

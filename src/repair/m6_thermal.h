#pragma once

// Cause 6: the processor's temperature from the machine's thermal zones, and cooling advice. Nothing here
// changes anything on the PC.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/platform.h"
#include "repair/catalogue.h"

namespace quillfen::repair {

inline constexpr std::string_view kAcpiZoneNamespace = "root\\WMI";
inline constexpr std::string_view kAcpiZoneQuery = "SELECT CurrentTemperature FROM MSAcpi_ThermalZoneTemperature";
inline constexpr std::string_view kCounterNamespace = "ROOT\\CIMV2";
inline constexpr std::string_view kCounterQuery =
    "SELECT Name, Temperature FROM Win32_PerfFormattedData_Counters_ThermalZoneInformation";

struct ThermalScan {
  ModuleScan scan;
  bool has_reading = false;
  std::uint32_t celsius = 0;  // only with a reading
};

// A query value as a number: an integer, a float or a text that, trimmed, reads as a number.
std::optional<double> wmi_number(const platform::QueryValue& value);

ThermalScan read_cpu_temperature();

TreatmentOutput treat_thermal(bool dry_run);

RepairModule thermal_module();

}  // namespace quillfen::repair

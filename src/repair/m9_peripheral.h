#pragma once

// Cause 9: Plug-and-Play devices that report a fault. Advice only: the treatment names the devices and the
// safe steps the user can take, and changes nothing.

#include <string>
#include <string_view>
#include <vector>

#include "platform/powershell.h"
#include "repair/catalogue.h"

namespace quillfen::repair {

// Prints every device's friendly name and status as CSV under a header line. Device names come in the
// system's language; asked for UTF-8, they reach us whole.
inline constexpr std::string_view kPeripheralsScript =
    "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; "
    "Get-PnpDevice | Select-Object -Property FriendlyName, Status | ConvertTo-Csv -NoTypeInformation";
static_assert(kPeripheralsScript.starts_with(platform::kScriptUtf8Prefix));

struct PnpDevice {
  std::string name;
  std::string kind;    // "printer", "usb", "keyboard", "mouse" or "other"
  std::string status;  // "ok", "error" or "warning"
  std::string note;    // "驱动异常" for an error, else empty
};

struct PeripheralScan {
  ModuleScan scan;
  std::vector<PnpDevice> devices;
};

PeripheralScan scan_peripherals();
// The scan of what the device script printed.
PeripheralScan peripherals_from_output(std::string_view output);

// The device's kind by its friendly name.
std::string_view device_kind(std::string_view name);
// The device's status by the status text the system gives.
std::string_view device_status(std::string_view status_text);

TreatmentOutput treat_peripherals(bool dry_run);

RepairModule peripheral_module();

}  // namespace quillfen::repair

#pragma once

// Cause 7: hardware and driver errors in the System event log of the last day. Advice only: the treatment
// lists what was found and the safe steps the user can take, and changes nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "repair/catalogue.h"

namespace quillfen::repair {

// Counts the day's errors from hardware and driver sources and sends the first three, one line of message
// each. Prints one JSON object: {"Total": n, "Recent": [...]}.
inline constexpr std::string_view kDriverEventsScript =
    "\n"
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8\n"
    "$events = Get-WinEvent -FilterHashtable @{LogName='System'; Level=1,2; StartTime=(Get-Date).AddDays(-1)} "
    "-MaxEvents 500 -ErrorAction SilentlyContinue\n"
    "if ($null -eq $events) { $events = @() }\n"
    "$hw = @($events | Where-Object { $_.ProviderName -match "
    "'Kernel-Power|WHEA|Disk|Ntfs|volmgr|DriverFrameworks|Display|nvlddmkm|igfx|amdkmdap|storahci' })\n"
    "$recent = @($hw | Select-Object -First 3 | ForEach-Object {\n"
    "  [PSCustomObject]@{\n"
    "    Time = $_.TimeCreated.ToString('MM-dd HH:mm')\n"
    "    Source = $_.ProviderName\n"
    "    Id = $_.Id\n"
    "    Message = (($_.Message -split \"`r?`n\")[0])\n"
    "  }\n"
    "})\n"
    "[PSCustomObject]@{ Total = $hw.Count; Recent = $recent } | ConvertTo-Json -Depth 3 -Compress\n";

inline constexpr std::string_view kEventLogUnreadable =
    "无法读取系统事件日志（权限不足或事件日志服务未运行），本项跳过自动判断";

struct DriverEventScan {
  ModuleScan scan;
  std::vector<std::string> events;  // at most 3
};

DriverEventScan scan_driver_events();
// The scan of what the event script printed.
DriverEventScan driver_events_from_output(std::string_view output);

// "time source(事件 id)：message" of one event the script sent; none when its time, source or id is missing.
std::optional<std::string> format_driver_event(const nlohmann::json& event);

TreatmentOutput treat_driver_events(bool dry_run);

RepairModule driver_module();

// A tool's output as text: a leading byte-order mark dropped and every byte that is not part of a UTF-8
// sequence replaced by U+FFFD.
std::string tool_output_text(std::string_view bytes);

}  // namespace quillfen::repair

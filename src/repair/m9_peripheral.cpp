/*
 * Finds Plug-and-Play devices that report a fault and answers only with advice. The scan runs a
 * PowerShell script that prints each device's name and status as CSV, splits every line after the
 * header into fields, guesses each device's kind from English keywords in its name and maps the
 * system's status text to ok, warning or error. Any device that is not ok makes the scan medium
 * and detected. The treatment scans afresh, lists the faulty devices and fixed manual steps, and
 * touches no device.
 */
#include "repair/m9_peripheral.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/platform.h"
#include "repair/m7_driver.h"

namespace quillfen::repair {

namespace {

// Lowers ASCII A to Z only ('A' is 65, plus 32 gives 'a', 97); other bytes, such as those of a
// UTF-8 name in the system's language, pass unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// The fields of one CSV line. The device list quotes every field and doubles a quote inside one, so a
// comma within a quoted name stays part of the name.
std::vector<std::string> csv_fields(std::string_view line) {
  // Starts with one empty field, so text before the first comma lands in fields[0] and an empty
  // line gives one empty field; a quoted "Kbd, HID" stays one field.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t at = 0; at < line.size(); ++at) {
    const char c = line[at];
    if (quoted) {
      if (c != '"') {
        fields.back() += c;
      } else if (at + 1 < line.size() && line[at + 1] == '"') {
        fields.back() += '"';
        ++at;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// What the device script printed, as text; none when PowerShell could not be started or ran out of time.
// Its exit code says nothing useful: a partial list still comes with a failure code.
std::optional<std::string> run_device_script() {
  const auto outcome = platform::host().run(platform::RunRequest{.program = std::string(platform::kPowerShellProgram),
                                                                 .arguments = platform::powershell_arguments(kPeripheralsScript),
                                                                 .extra_environment = {},
                                                                 .time_limit = platform::kScriptTimeLimit});
  if (!outcome) return std::nullopt;
  return tool_output_text(outcome->standard_output);
}

// Keeps warning and error devices alike. The pointers point into `devices`, so they hold only
// while that vector lives unchanged.
std::vector<const PnpDevice*> abnormal(const std::vector<PnpDevice>& devices) {
  std::vector<const PnpDevice*> out;
  for (const auto& device : devices) {
    if (device.status != "ok") out.push_back(&device);
  }
  return out;
}

}  // namespace

// The first keyword found wins, so USB Printing Support is a printer and USB Keyboard is usb, not
// keyboard.
std::string_view device_kind(std::string_view name) {
  const std::string low = lower(name);
  if (low.contains("print")) return "printer";
  if (low.contains("usb")) return "usb";
  if (low.contains("keyboard")) return "keyboard";
  if (low.contains("mouse")) return "mouse";
  return "other";
}

// Matches exactly and by case; any other text, such as Unknown or an empty field, counts as ok.
std::string_view device_status(std::string_view status_text) {
  if (status_text == "Error") return "error";
  if (status_text == "Degraded" || status_text == "Pred Fail") return "warning";
  return "ok";
}

PeripheralScan peripherals_from_output(std::string_view output) {
  PeripheralScan result;
  bool header = true;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    // Drops the carriage return of CRLF output so the status field does not end in it and still
    // matches.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The first line is skipped whatever it holds, as the column header.
    if (std::exchange(header, false)) continue;
    const auto fields = csv_fields(line);
    if (fields.size() < 2 || fields[0].empty()) continue;
    const std::string_view status = device_status(fields[1]);
    result.devices.push_back(PnpDevice{.name = fields[0],
                                       .kind = std::string(device_kind(fields[0])),
                                       .status = std::string(status),
                                       .note = status == "error" ? "驱动异常" : ""});
  }
  const auto faulty = abnormal(result.devices);
  if (faulty.empty()) {
    // No faulty device, including no device at all, gives low and not detected with no findings.
    result.scan = {.severity = "low", .detected = false, .findings = {}};
    return result;
  }
  std::vector<std::string_view> names;
  for (const auto* device : faulty) names.push_back(device->name);
  // The first finding counts every device read, not only the faulty ones; the second joins the
  // faulty names with commas.
  result.scan = {.severity = "medium",
                 .detected = true,
                 .findings = {fmt::format("检测到 {} 个外设", result.devices.size()),
                              fmt::format("异常设备：{}", fmt::join(names, ", "))}};
  return result;
}

PeripheralScan scan_peripherals() {
  const auto output = run_device_script();
  // A script that could not run reads the same as a healthy scan with no devices.
  if (!output) return PeripheralScan{.scan = {.severity = "low", .detected = false, .findings = {}}, .devices = {}};
  return peripherals_from_output(*output);
}

TreatmentOutput treat_peripherals(bool dry_run) {
  // Scans again rather than taking an earlier scan, so the advice names the devices as they are
  // now.
  const PeripheralScan scan = scan_peripherals();
  const auto faulty = abnormal(scan.devices);
  TreatmentOutput output;
  if (dry_run) {
    output.lines = {fmt::format("试装：将复核 {} 个异常外设（驱动操作风险高，只给安全修复指引）", faulty.size())};
    return output;
  }
  if (faulty.empty()) {
    output.lines = {"外设状态均正常，无需处理"};
    return output;
  }
  // One line per faulty device; a reason is appended only for an error, the one status that gets a
  // note.
  for (const auto* device : faulty) {
    output.lines.push_back(fmt::format("异常外设：{}（{}）{}", device->name, device->kind,
                                       device->note.empty() ? std::string() : fmt::format("，原因：{}", device->note)));
  }
  output.lines.insert(output.lines.end(), {"建议 1：拔掉设备换一个 USB 口重插；U 盘/键鼠可先换口试试",
                                           "建议 2：设备管理器中找到带黄色感叹号的设备 → 右键“更新驱动程序”",
                                           "建议 3：打印任务堆积时，重启电脑通常即可清空打印队列",
                                           "以上均需您手动操作，本程序不自动重装/卸载外设驱动"});
  return output;
}

RepairModule peripheral_module() {
  return RepairModule{
      .scan = [] { return ScanReport{.scan = scan_peripherals().scan, .startup_items = 0, .every_source_read = false}; },
      .treat = treat_peripherals};
}

}  // namespace quillfen::repair

/*
 * Runs a PowerShell script that summarizes the last day's hardware and driver errors, then parses
 * and grades its JSON, giving advice only. run_event_script launches the script and passes its
 * output through tool_output_text. driver_events_from_output reads the total and the recent
 * events, and format_driver_event turns each event into one line. A failure at any step ends in
 * unreadable(), whose finding the treatment shows instead of the all-clear line.
 */
#include "repair/m7_driver.h"

#include <utf8proc.h>

#include <fmt/format.h>

#include "platform/platform.h"
#include "platform/powershell.h"
#include "text.h"

namespace quillfen::repair {

namespace {

constexpr std::size_t kMessageCharacters = 80;
// A total of 20 or more grades high, whether or not any event could be formatted.
constexpr std::uint64_t kManyEvents = 20;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The first `count` characters of UTF-8 `text`.
std::string_view first_characters(std::string_view text, std::size_t count) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t at = 0;
  // A byte that does not start a valid sequence counts as one character and advances one byte. The
  // cut therefore never splits a valid sequence, and the loop always moves forward.
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    utf8proc_int32_t code = 0;
    const auto length = utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &code);
    at += length > 0 ? static_cast<std::size_t>(length) : 1;
  }
  return text.substr(0, at);
}

std::string_view string_field(const nlohmann::json& event, const char* key) {
  const auto found = event.find(key);
  if (found == event.end() || !found->is_string()) return {};
  // The view points into the JSON value, so it is valid only while `event` lives. A missing or
  // non-string key gives an empty view.
  return found->get_ref<const std::string&>();
}

// What the event script printed; none when it did not run to a clean end.
std::optional<std::string> run_event_script() {
  const auto outcome = platform::host().run(platform::RunRequest{.program = std::string(platform::kPowerShellProgram),
                                                                 .arguments = platform::powershell_arguments(kDriverEventsScript),
                                                                 .extra_environment = {},
                                                                 .time_limit = platform::kScriptTimeLimit});
  // A failed start, a non-zero exit and output that was cut short all count as not run, since a
  // truncated object cannot be parsed whole.
  if (!outcome || outcome->exit_code != 0 || outcome->output_truncated) return std::nullopt;
  return tool_output_text(outcome->standard_output);
}

DriverEventScan unreadable() {
  return DriverEventScan{.scan = {.severity = "low", .detected = false, .findings = {std::string(kEventLogUnreadable)}},
                         .events = {}};
}

}  // namespace

std::string tool_output_text(std::string_view bytes) {
  if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
  std::string text;
  // This is only a first guess: replaced bytes can make the text longer than the input.
  text.reserve(bytes.size());
  const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  for (std::size_t at = 0; at < bytes.size();) {
    utf8proc_int32_t code = 0;
    const auto length = utf8proc_iterate(data + at, static_cast<utf8proc_ssize_t>(bytes.size() - at), &code);
    // Each invalid byte becomes one replacement and the walk resumes at the next byte. The result
    // is always valid UTF-8, which nlohmann's parser requires.
    if (length <= 0) {
      text += kReplacement;
      ++at;
      continue;
    }
    text.append(bytes.substr(at, static_cast<std::size_t>(length)));
    at += static_cast<std::size_t>(length);
  }
  return text;
}

std::optional<std::string> format_driver_event(const nlohmann::json& event) {
  if (!event.is_object()) return std::nullopt;
  const auto time = event.find("Time");
  const auto source = event.find("Source");
  const auto id = event.find("Id");
  if (time == event.end() || !time->is_string() || source == event.end() || !source->is_string() || id == event.end() ||
      !id->is_number_unsigned()) {
    return std::nullopt;
  }
  std::string_view message = string_field(event, "Message");
  // Only the message's first line is kept, then its first 80 characters, then blanks are trimmed
  // from both ends.
  message = message.substr(0, message.find_first_of("\r\n"));
  message = text::trim(first_characters(message, kMessageCharacters));
  return fmt::format("{} {}(事件 {})：{}", time->get_ref<const std::string&>(), source->get_ref<const std::string&>(),
                     id->get<std::uint64_t>(), message);
}

DriverEventScan driver_events_from_output(std::string_view output) {
  // With exceptions off, bad input yields a discarded value instead of throwing.
  const auto answer = nlohmann::json::parse(text::trim(output), nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return unreadable();
  const auto total_field = answer.find("Total");
  if (total_field == answer.end() || !total_field->is_number_unsigned()) return unreadable();
  const auto total = total_field->get<std::uint64_t>();

  DriverEventScan result;
  std::vector<nlohmann::json> recent;
  if (const auto found = answer.find("Recent"); found != answer.end()) {
    // Recent is accepted as an array or as a single object. Any other type, or no field at all,
    // leaves no events, and events that format_driver_event rejects are dropped.
    if (found->is_array()) recent = found->get<std::vector<nlohmann::json>>();
    else if (found->is_object()) recent = {*found};
  }
  for (const auto& event : recent) {
    if (auto line = format_driver_event(event)) result.events.push_back(std::move(*line));
  }
  if (!result.events.empty()) {
    // Total counts every match, while at most three events are sent. Example: Total 5 with two
    // formatted events gives medium and a finding that counts 5.
    result.scan = {.severity = total < kManyEvents ? "medium" : "high",
                   .detected = true,
                   .findings = {fmt::format("最近 24 小时发现 {} 条硬件/驱动相关错误事件", total)}};
  } else {
    // With no formatted event, the scan is never detected and has no findings, yet a Total of 20
    // or more still marks it high.
    result.scan = {.severity = total < kManyEvents ? "low" : "high", .detected = false, .findings = {}};
  }
  return result;
}

DriverEventScan scan_driver_events() {
  const auto output = run_event_script();
  if (!output) return unreadable();
  return driver_events_from_output(*output);
}

TreatmentOutput treat_driver_events(bool dry_run) {
  TreatmentOutput output;
  if (dry_run) {
    output.lines = {"试装：将复核系统/驱动异常（回滚驱动风险高，只给安全操作指引）"};
    return output;
  }
  const DriverEventScan scan = scan_driver_events();
  for (const auto& event : scan.events) output.lines.push_back(fmt::format("发现异常：{}", event));
  if (scan.events.empty()) {
    // Findings without events come only from unreadable(), so this branch tells a failed read
    // apart from a clean log.
    if (!scan.scan.findings.empty()) {
      output.lines.insert(output.lines.end(), scan.scan.findings.begin(), scan.scan.findings.end());
    } else {
      output.lines.emplace_back("未检测到明显的驱动/系统异常事件");
    }
  }
  output.lines.insert(output.lines.end(),
                      {"建议 1：右键开始菜单 → 设备管理器，对最近出问题的设备选“属性 → 回退驱动程序”",
                       "建议 2：搜索“创建还原点”→ 系统还原，把系统退回出问题之前的状态（不影响个人文件）",
                       "建议 3：运行 Windows Update 安装经过微软签名的稳定驱动",
                       "以上均需您手动确认执行，本程序不自动回滚/卸载任何驱动"});
  return output;
}

RepairModule driver_module() {
  return RepairModule{
      .scan = [] { return ScanReport{.scan = scan_driver_events().scan, .startup_items = 0, .every_source_read = false}; },
      .treat = treat_driver_events};
}

}  // namespace quillfen::repair

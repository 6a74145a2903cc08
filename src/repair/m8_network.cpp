#include "repair/m8_network.h"

#include <charconv>

#include <fmt/format.h>

#include "platform/platform.h"
#include "text.h"

namespace quillfen::repair {

namespace {

constexpr std::string_view kDnsScript =
    "(Get-DnsClientServerAddress -AddressFamily IPv4 -InterfaceAlias Ethernet | Select-Object -ExpandProperty "
    "ServerAddresses) -join ','";
constexpr std::string_view kSuspiciousDns = "192.168.0.0";
constexpr std::string_view kGenericDriverWord = "Generic";
constexpr std::uint32_t kSlowLatencyMs = 201;
constexpr std::uint32_t kVerySlowLatencyMs = 500;

std::expected<platform::RunOutcome, platform::RunFailure> run_tool(std::string program, std::vector<std::string> arguments,
                                                                   std::chrono::milliseconds limit) {
  return platform::host().run(platform::RunRequest{
      .program = std::move(program), .arguments = std::move(arguments), .extra_environment = {}, .time_limit = limit});
}

// A tool's output as text: none when it could not be run or printed something that is not UTF-8.
std::optional<std::string_view> utf8_output(const std::expected<platform::RunOutcome, platform::RunFailure>& outcome) {
  if (!outcome || !text::is_utf8(outcome->standard_output)) return std::nullopt;
  return std::string_view(outcome->standard_output);
}

// A whole number of milliseconds as ping prints it: digits, and a fraction that is cut off. A reply under
// one millisecond, which Linux's ping prints as "time=0.045 ms", is the reply Windows' ping prints as
// "time<1ms", so it is read the same way and never as the 0 of no answer.
std::optional<std::uint32_t> whole_milliseconds(std::string_view number) {
  if (number.starts_with('+')) number.remove_prefix(1);
  bool has_fraction = false;
  if (const auto point = number.find('.'); point != std::string_view::npos) {
    const auto fraction = number.substr(point + 1);
    if (point == 0 || fraction.empty() || fraction.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    number = number.substr(0, point);
    has_fraction = true;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc{} || end != number.data() + number.size() || number.empty()) return std::nullopt;
  if (value == 0 && has_fraction) return kAssumedLatencyMs;
  return value;
}

}  // namespace

// Only ASCII markers are looked for, and bytes that are not UTF-8 never hide one, so the output is read as it
// was printed.
std::uint32_t read_latency(std::string_view output) {
  if (const auto time = output.find("time="); time != std::string_view::npos) {
    std::string_view rest = output.substr(time + 5);
    if (const auto unit = rest.find("ms"); unit != std::string_view::npos) rest = rest.substr(0, unit);
    return whole_milliseconds(text::trim(rest)).value_or(0);
  }
  if (output.find("Request timed out") != std::string_view::npos) return 0;
  // The summary of a Linux ping whose request went unanswered.
  if (output.find(" transmitted, 0 received") != std::string_view::npos) return 0;
  return kAssumedLatencyMs;
}

std::string read_adapter_name(std::string_view output) {
  const auto header_end = output.find('\n');
  if (header_end == std::string_view::npos) return {};
  std::string_view rest = output.substr(header_end + 1);
  if (const auto line_end = rest.find('\n'); line_end != std::string_view::npos) rest = rest.substr(0, line_end);
  return std::string(text::trim(rest));
}

ModuleScan grade_network(const NetworkReadings& readings) {
  const std::uint32_t latency = readings.latency_ms;
  ModuleScan scan;
  if (latency == 0) {
    scan.severity = "high";
    scan.detected = true;
  } else if (latency > kVerySlowLatencyMs) {
    scan.severity = "medium";
    scan.detected = true;
  } else {
    scan.severity = latency >= kSlowLatencyMs ? "medium" : "low";
    scan.detected = readings.adapter.find(kGenericDriverWord) != std::string::npos ||
                    readings.dns.find(kSuspiciousDns) != std::string::npos;
  }
  if (scan.detected) {
    scan.findings = {fmt::format("DNS 服务器 {}", readings.dns), fmt::format("网卡驱动：{}", readings.adapter),
                     fmt::format("{} 延迟 {} ms", kPingTarget, latency)};
  }
  return scan;
}

NetworkReadings read_network() {
  NetworkReadings readings;

  const auto dns = run_tool("powershell", {"-NoProfile", "-Command", std::string(kDnsScript)}, platform::kScriptTimeLimit);
  const auto dns_text = utf8_output(dns);
  readings.dns = dns_text ? std::string(text::trim(*dns_text)) : std::string(kUnknownReading);

  const auto nic = run_tool("wmic", {"nic", "where", "NetEnabled=true", "get", "Name"}, platform::kToolTimeLimit);
  const auto nic_text = utf8_output(nic);
  readings.adapter = nic_text ? read_adapter_name(*nic_text) : std::string(kUnknownReading);

  const auto ping = platform::host().run(platform::ping_once_request(kPingTarget));
  if (ping) {
    readings.latency_ms = read_latency(ping->standard_output);
  } else {
    // A ping that outlasted its limit got no answer; one that could not be started tells nothing.
    readings.latency_ms = ping.error().stopped_at_limit ? 0 : kAssumedLatencyMs;
  }
  return readings;
}

ModuleScan scan_network() { return grade_network(read_network()); }

std::string run_ipconfig(std::string_view flag, std::string_view success_text) {
  const auto outcome = run_tool("ipconfig", {std::string(flag)}, platform::kToolTimeLimit);
  if (!outcome) return fmt::format("无法执行 {}：{}", "ipconfig", outcome.error().text);
  if (outcome->exit_code == 0) return std::string(success_text);
  return fmt::format("{} 未确认成功（退出码 {}），如需生效请以管理员身份重试", success_text, outcome->exit_code);
}

TreatmentOutput treat_network(bool dry_run) {
  TreatmentOutput output;
  if (dry_run) {
    output.lines = {"试装：将刷新 DNS 缓存（ipconfig /flushdns，安全无副作用）", "试装：将重新注册 DNS（ipconfig /registerdns）",
                    "不会自动改动您的 DNS 服务器地址或网卡驱动（有风险的操作只给建议）"};
    return output;
  }
  constexpr std::string_view kFlushed = "已刷新 DNS 缓存";
  constexpr std::string_view kRegistered = "已重新注册 DNS";
  output.lines.push_back(run_ipconfig("/flushdns", kFlushed));
  output.lines.push_back(run_ipconfig("/registerdns", kRegistered));
  const bool changed = output.lines[0] == kFlushed || output.lines[1] == kRegistered;
  output.outcome = changed ? ChangeOutcome::Changed : ChangeOutcome::AllFailed;
  output.lines.push_back(fmt::format(
      "未自动修改 DNS/网卡驱动（高危操作只给建议）：若仍异常，可手动把 DNS 设为 {}（阿里）或 {}（谷歌），并在设备管理器中更新网卡驱动",
      "223.5.5.5", "8.8.8.8"));
  output.lines.emplace_back("若仍上不了网：可尝试重启路由器，或以管理员身份运行 netsh winsock reset 后重启电脑");
  return output;
}

RepairModule network_module() {
  return RepairModule{.scan = [] { return ScanReport{.scan = scan_network(), .startup_items = 0, .every_source_read = false}; },
                      .treat = treat_network};
}

}  // namespace quillfen::repair

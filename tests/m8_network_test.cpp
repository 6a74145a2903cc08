#include "repair/m8_network.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "repair/treatment.h"
#include "support/stand_in_programs.h"

namespace quillfen::repair {
namespace {

using Outcome = std::expected<platform::RunOutcome, platform::RunFailure>;

// Outputs in the shapes the tools print them.
constexpr std::string_view kWindowsReply =
    "\r\nPinging 8.8.8.8 with 32 bytes of data:\r\nReply from 8.8.8.8: bytes=32 time=23ms TTL=117\r\n\r\n"
    "Ping statistics for 8.8.8.8:\r\n    Packets: Sent = 1, Received = 1, Lost = 0 (0% loss),\r\n"
    "Approximate round trip times in milli-seconds:\r\n    Minimum = 23ms, Maximum = 23ms, Average = 23ms\r\n";
// No reply line at all; the table below expects a round trip of 0 from this shape, as from the
// Linux shape with no answer.
constexpr std::string_view kWindowsTimeout =
    "\r\nPinging 8.8.8.8 with 32 bytes of data:\r\nRequest timed out.\r\n\r\nPing statistics for 8.8.8.8:\r\n"
    "    Packets: Sent = 1, Received = 0, Lost = 1 (100% loss),\r\n";
constexpr std::string_view kWindowsBelowOneMs =
    "\r\nPinging 8.8.8.8 with 32 bytes of data:\r\nReply from 8.8.8.8: bytes=32 time<1ms TTL=117\r\n\r\n"
    "Ping statistics for 8.8.8.8:\r\n    Packets: Sent = 1, Received = 1, Lost = 0 (0% loss),\r\n"
    "Approximate round trip times in milli-seconds:\r\n    Minimum = 0ms, Maximum = 0ms, Average = 0ms\r\n";
constexpr std::string_view kChineseReply =
    "\r\n正在 Ping 8.8.8.8 具有 32 字节的数据:\r\n来自 8.8.8.8 的回复: 字节=32 时间=23ms TTL=117\r\n\r\n"
    "8.8.8.8 的 Ping 统计信息:\r\n    数据包: 已发送 = 1，已接收 = 1，丢失 = 0 (0% 丢失)，\r\n"
    "往返行程的估计时间(以毫秒为单位):\r\n    最短 = 23ms，最长 = 23ms，平均 = 23ms\r\n";
constexpr std::string_view kChineseTimeout =
    "\r\n正在 Ping 8.8.8.8 具有 32 字节的数据:\r\n请求超时。\r\n\r\n8.8.8.8 的 Ping 统计信息:\r\n"
    "    数据包: 已发送 = 1，已接收 = 0，丢失 = 1 (100% 丢失)，\r\n";
// The same lines in the console's code page 936, as a Chinese Windows prints them by default.
constexpr std::string_view kChineseReplyCp936 =
    "\xc0\xb4\xd7\xd4 8.8.8.8 \xb5\xc4\xbb\xd8\xb8\xb4: \xd7\xd6\xbd\xda=32 \xca\xb1\xbc\xe4=23ms TTL=117\r\n";
constexpr std::string_view kChineseTimeoutCp936 = "\xc7\xeb\xc7\xf3\xb3\xac\xca\xb1\xa1\xa3\r\n";
constexpr std::string_view kLinuxReply =
    "PING 8.8.8.8 (8.8.8.8) 56(84) bytes of data.\n64 bytes from 8.8.8.8: icmp_seq=1 ttl=117 time=23.4 ms\n\n"
    "--- 8.8.8.8 ping statistics ---\n1 packets transmitted, 1 received, 0% packet loss, time 0ms\n"
    "rtt min/avg/max/mdev = 23.412/23.412/23.412/0.000 ms\n";
constexpr std::string_view kLinuxNoAnswer =
    "PING 8.8.8.8 (8.8.8.8) 56(84) bytes of data.\n\n--- 8.8.8.8 ping statistics ---\n"
    "1 packets transmitted, 0 received, 100% packet loss, time 0ms\n\n";

// Each wmic row ends in "\r\r\n" and is padded to the column width, so the reader must drop both
// carriage returns and the padding; only the first of the two adapters is taken.
constexpr std::string_view kWmicRealtek =
    "Name                                   \r\r\nRealtek PCIe GbE Family Controller     \r\r\n"
    "Intel(R) Wi-Fi 6 AX201 160MHz          \r\r\n\r\r\n";
constexpr std::string_view kWmicGeneric = "Name                              \r\r\nGeneric USB Ethernet Adapter      \r\r\n\r\r\n";

// Wraps text as a finished run with the given exit code, nothing on standard error and output not
// truncated; a non-zero code still carries its output.
Outcome printed(std::string_view output, std::int32_t exit_code = 0) {
  return platform::RunOutcome{.exit_code = exit_code, .standard_output = std::string(output), .standard_error = {},
                              .output_truncated = false};
}

// A run that never started and was not stopped at a time limit; its default text is the one the
// ipconfig lines below expect after the colon.
Outcome not_started(std::string text = "No such file or directory") {
  return std::unexpected(platform::RunFailure{.stopped_at_limit = false, .text = std::move(text)});
}

TEST(NetworkReadings, TheRoundTripFromEachShapeOfPingOutput) {
  // Output and expected round trip in milliseconds: 50 wherever no readable "time=" value exists,
  // 0 where a value is there but is no whole number that fits, and also 0 for the English timeout
  // and the Linux no-answer shapes, while the Chinese timeout gives 50. Worked cases: 4294967296
  // is 2^32, one past what std::uint32_t holds, so it reads 0; 1.999 is cut to 1; 0.412 and 0.000
  // are under one and fall back to 50; ".5" has no whole part and reads 0; of two "time=" values
  // only the first counts.
  const std::pair<std::string_view, std::uint32_t> cases[] = {
      {kWindowsReply, 23},
      {kWindowsTimeout, 0},
      {kWindowsBelowOneMs, 50},  // "<" in place of "=": nothing to read
      {kChineseReply, 50},       // another language has no "time="
      {kChineseTimeout, 50},
      {kChineseReplyCp936, 50},
      {kChineseTimeoutCp936, 50},
      {kLinuxReply, 23},  // a fraction is cut off
      {kLinuxNoAnswer, 0},
      {"", 50},
      {"Reply from 8.8.8.8: bytes=32 time=abcms TTL=117", 0},
      {"Reply from 8.8.8.8: bytes=32 time=4294967296ms TTL=117", 0},
      {"Reply from 8.8.8.8: bytes=32 time=-3ms TTL=117", 0},
      {"Reply from 8.8.8.8: bytes=32 time= 7 ", 7},  // no "ms": to the end
      {"time=12ms then time=900ms", 12},
      {"64 bytes from 8.8.8.8: icmp_seq=1 ttl=117 time=0.412 ms", 50},  // under 1 ms, as "time<1ms"
      {"64 bytes from 8.8.8.8: icmp_seq=1 ttl=117 time=0.000 ms", 50},
      {"64 bytes from 8.8.8.8: icmp_seq=1 ttl=117 time=1.999 ms", 1},
      {"64 bytes from 8.8.8.8: icmp_seq=1 ttl=117 time=.5 ms", 0},
      {"10 packets transmitted, 10 received", 50},
  };
  for (const auto& [output, latency] : cases) EXPECT_EQ(read_latency(output), latency) << output;
}

// The header row and its padding are skipped; a header with nothing under it, a header with no
// line end and an empty output each give an empty name.
TEST(NetworkReadings, TheAdapterIsTheFirstLineBelowTheColumnHeader) {
  EXPECT_EQ(read_adapter_name(kWmicRealtek), "Realtek PCIe GbE Family Controller");
  EXPECT_EQ(read_adapter_name(kWmicGeneric), "Generic USB Ethernet Adapter");
  EXPECT_EQ(read_adapter_name("Name  \r\r\n"), "");
  EXPECT_EQ(read_adapter_name("Name"), "");
  EXPECT_EQ(read_adapter_name(""), "");
}

// Answers each tool by its program name and keeps what was asked.
class NetworkTools : public ::testing::Test {
 protected:
  // Starts from the host currently in place and replaces only run; the lambda captures this, so
  // each request lands in `requests` and the answer is looked up in `answers` at call time,
  // letting a test change `answers` between calls.
  NetworkTools() {
    platform::Host fake = platform::host();
    fake.run = [this](const platform::RunRequest& request) -> Outcome {
      requests.push_back(request);
      // Only the program name is matched, not the arguments, so both ipconfig steps get the same
      // answer.
      const auto answer = answers.find(request.program);
      return answer == answers.end() ? not_started() : answer->second;
    };
    // The ScopedHost is built in the body, after the lambda exists, which is why it sits in an
    // optional.
    scoped_.emplace(std::move(fake));
  }

  std::map<std::string, Outcome> answers;
  std::vector<platform::RunRequest> requests;
  // Declared after the two containers the lambda refers to, so it is destroyed before they are.
  std::optional<platform::ScopedHost> scoped_;
};

TEST_F(NetworkTools, TheScanGradesTheRoundTripTheAdapterAndTheDns) {
  struct Case {
    std::string_view dns, wmic, ping, severity;
    bool detected;
    std::vector<std::string> findings;
  };
  // Severity follows the round trip: 200 ms stays low, 201 ms is medium, 350 to 800 ms are medium,
  // and 0 (a timeout) is high. Detection, always with all three findings, comes with 800 ms, with
  // 0, with the case-exact adapter words, and with a DNS list like that of the ninth row;
  // otherwise the findings stay empty. An empty DNS output gives an empty value after the label.
  // The last row shows that an unreadable round trip and an empty adapter name count as no fault.
  const Case cases[] = {
      {"223.5.5.5,8.8.8.8\r\n", kWmicGeneric, kWindowsReply, "low", true,
       {"DNS 服务器 223.5.5.5,8.8.8.8", "网卡驱动：Generic USB Ethernet Adapter", "8.8.8.8 延迟 23 ms"}},
      {"223.5.5.5\r\n", kWmicRealtek, "Reply from 8.8.8.8: bytes=32 time=350ms TTL=117\r\n", "medium", false, {}},
      {"223.5.5.5\r\n", kWmicRealtek, "Reply from 8.8.8.8: bytes=32 time=200ms TTL=117\r\n", "low", false, {}},
      {"223.5.5.5\r\n", kWmicRealtek, "Reply from 8.8.8.8: bytes=32 time=201ms TTL=117\r\n", "medium", false, {}},
      {"223.5.5.5\r\n", kWmicRealtek, "Reply from 8.8.8.8: bytes=32 time=500ms TTL=117\r\n", "medium", false, {}},
      {"223.5.5.5\r\n", kWmicRealtek, "Reply from 8.8.8.8: bytes=32 time=800ms TTL=117\r\n", "medium", true,
       {"DNS 服务器 223.5.5.5", "网卡驱动：Realtek PCIe GbE Family Controller", "8.8.8.8 延迟 800 ms"}},
      {"223.5.5.5\r\n", kWmicRealtek, kWindowsTimeout, "high", true,
       {"DNS 服务器 223.5.5.5", "网卡驱动：Realtek PCIe GbE Family Controller", "8.8.8.8 延迟 0 ms"}},
      // No adapter named "Ethernet": PowerShell prints nothing on its standard output.
      {"", kWmicGeneric, kWindowsReply, "low", true,
       {"DNS 服务器 ", "网卡驱动：Generic USB Ethernet Adapter", "8.8.8.8 延迟 23 ms"}},
      {"192.168.0.0,8.8.8.8\r\n", kWmicRealtek, kWindowsReply, "low", true,
       {"DNS 服务器 192.168.0.0,8.8.8.8", "网卡驱动：Realtek PCIe GbE Family Controller", "8.8.8.8 延迟 23 ms"}},
      // Both words compare with their exact letter case.
      {"223.5.5.5\r\n", "Name\r\r\ngeneric usb ethernet\r\r\n", kWindowsReply, "low", false, {}},
      {"223.5.5.5\r\n", "Name\r\r\n", kChineseTimeout, "low", false, {}},
  };
  for (const auto& c : cases) {
    // The DNS answer carries exit code 1 on every row and is still read, so a failed PowerShell
    // exit does not discard its printed list.
    answers = {{"powershell", printed(c.dns, 1)}, {"wmic", printed(c.wmic)}, {"ping", printed(c.ping)}};
    const ModuleScan scan = scan_network();
    EXPECT_EQ(scan.severity, c.severity) << c.ping;
    EXPECT_EQ(scan.detected, c.detected) << c.ping;
    EXPECT_EQ(scan.findings, c.findings) << c.ping;
  }
}

// The three tools are asked in a fixed order, DNS first, then adapter, then round trip, each as a
// program name plus an argument vector rather than one command line.
TEST_F(NetworkTools, EachToolIsAskedByArgumentVectorWithATimeLimit) {
  answers = {{"powershell", printed("")}, {"wmic", printed(kWmicRealtek)}, {"ping", printed(kLinuxReply)}};
  scan_network();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].program, "powershell");
  EXPECT_EQ(requests[0].arguments,
            (std::vector<std::string>{"-NoProfile", "-Command",
                                      "(Get-DnsClientServerAddress -AddressFamily IPv4 -InterfaceAlias Ethernet | "
                                      "Select-Object -ExpandProperty ServerAddresses) -join ','"}));
  EXPECT_EQ(requests[1].program, "wmic");
  EXPECT_EQ(requests[1].arguments, (std::vector<std::string>{"nic", "where", "NetEnabled=true", "get", "Name"}));
  // This system's ping: one request, no name look-ups, a short wait, untranslated output.
  EXPECT_EQ(requests[2].program, "ping");
  EXPECT_EQ(requests[2].arguments, (std::vector<std::string>{"-n", "-c", "1", "-W", "4", "8.8.8.8"}));
  // With LC_ALL set to C the output keeps the "time=" form read_latency needs; the Chinese rows
  // above show that a translated output reads as the assumed 50.
  EXPECT_EQ(requests[2].extra_environment, (std::vector<std::pair<std::string, std::string>>{{"LC_ALL", "C"}}));
  for (const auto& request : requests) EXPECT_GT(request.time_limit.count(), 0) << request.program;
}

TEST_F(NetworkTools, ReadingsThatCannotBeTakenAreUnknownAndStillGraded) {
  // None of the tools exists: the readings are unknown and the round trip assumed.
  EXPECT_EQ(read_network().dns, "unknown");
  EXPECT_EQ(read_network().adapter, "unknown");
  EXPECT_EQ(read_network().latency_ms, 50u);
  const ModuleScan absent = scan_network();
  EXPECT_EQ(absent.severity, "low");
  EXPECT_FALSE(absent.detected);
  EXPECT_TRUE(absent.findings.empty());

  // Output that is not UTF-8 is no reading; a ping that outlasts its limit got no answer.
  answers = {{"powershell", printed("223.5.5.5\xa3\xac" "8.8.8.8\r\n")},
             {"wmic", printed("Name\r\r\nRealtek \xa5\r\r\n")},
             {"ping", std::unexpected(platform::RunFailure{.stopped_at_limit = true, .text = "stopped after 30 s"})}};
  // A run stopped at its limit counts as no reply, round trip 0, which alone makes the scan high
  // and detected, while the two undecodable outputs show up as "unknown" in the findings.
  const ModuleScan unanswered = scan_network();
  EXPECT_EQ(unanswered.severity, "high");
  EXPECT_TRUE(unanswered.detected);
  EXPECT_EQ(unanswered.findings, (std::vector<std::string>{"DNS 服务器 unknown", "网卡驱动：unknown", "8.8.8.8 延迟 0 ms"}));
}

// The exact dry-run lines; the dry treatment's lines and the engine's actions_taken must both
// equal them.
const std::vector<std::string> kDryRunLines = {"试装：将刷新 DNS 缓存（ipconfig /flushdns，安全无副作用）",
                                               "试装：将重新注册 DNS（ipconfig /registerdns）",
                                               "不会自动改动您的 DNS 服务器地址或网卡驱动（有风险的操作只给建议）"};
// These two advice lines close both real runs below, after the ipconfig lines, whether or not
// those steps worked.
const std::string kDnsAdvice =
    "未自动修改 DNS/网卡驱动（高危操作只给建议）：若仍异常，可手动把 DNS 设为 223.5.5.5（阿里）或 8.8.8.8（谷歌），"
    "并在设备管理器中更新网卡驱动";
const std::string kRouterAdvice = "若仍上不了网：可尝试重启路由器，或以管理员身份运行 netsh winsock reset 后重启电脑";

TEST_F(NetworkTools, ADryRunDescribesTheTreatmentAndStartsNothing) {
  // A dry run returns the description without running anything, reports NothingToDo and carries
  // neither metric.
  const auto output = treat_network(true);
  EXPECT_EQ(output.lines, kDryRunLines);
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(output.outcome, ChangeOutcome::NothingToDo);
  EXPECT_FALSE(output.metric_before || output.metric_after);

  // The same through the treatment engine, by the module's key.
  const auto result = local_treatment_by_module("m8_network", true, TreatmentParts{.modules = std::cref(module_table()),
                                                                                  .start_report = [](auto) {}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->actions_taken, kDryRunLines);
  EXPECT_TRUE(requests.empty());
}

TEST_F(NetworkTools, AnIpconfigThatCannotStartBecomesItsLineAndTheTreatmentGoesOn) {
  // Nothing answers ipconfig, so each step becomes a line with the failure text; the second step
  // is still tried after the first fails, the advice follows, and with no step working the outcome
  // is AllFailed.
  const auto output = treat_network(false);
  EXPECT_EQ(output.lines, (std::vector<std::string>{"无法执行 ipconfig：No such file or directory",
                                                    "无法执行 ipconfig：No such file or directory", kDnsAdvice,
                                                    kRouterAdvice}));
  EXPECT_EQ(output.outcome, ChangeOutcome::AllFailed);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].arguments, std::vector<std::string>{"/flushdns"});
  EXPECT_EQ(requests[1].arguments, std::vector<std::string>{"/registerdns"});

  // A started ipconfig that exits non-zero gives no error line but an unconfirmed one, with the
  // exit code printed as a signed number.
  answers = {{"ipconfig", printed("\r\nWindows IP Configuration\r\n\r\n", -1073741819)}};
  EXPECT_EQ(run_ipconfig("/flushdns", "已刷新 DNS 缓存"), "已刷新 DNS 缓存 未确认成功（退出码 -1073741819），如需生效请以管理员身份重试");
}

TEST(NetworkTreatment, ARealRunWithoutAdministratorRightsFlushesAndReportsTheRegistrationUnconfirmed) {
  const testing::StandInPath stand_ins;  // the stand-in ipconfig
  const auto output = treat_network(false);
  EXPECT_EQ(output.lines,
            (std::vector<std::string>{"已刷新 DNS 缓存", "已重新注册 DNS 未确认成功（退出码 1），如需生效请以管理员身份重试",
                                      kDnsAdvice, kRouterAdvice}));
  // One step worked and one came back unconfirmed with exit code 1, which is enough for Changed;
  // no metric is measured for this module.
  EXPECT_EQ(output.outcome, ChangeOutcome::Changed);
  EXPECT_FALSE(output.metric_before || output.metric_after);
}

// This system's ping, as the stand-in prints it on a fast local network: the reply came in under a
// millisecond, which is an answer and no fault.
TEST(NetworkScan, ASubMillisecondReplyOfThisSystemsPingIsAnAnswer) {
  const testing::StandInPath stand_ins;  // the stand-in ping
  // A sub-millisecond reply reads as the assumed round trip rather than 0, so it neither raises
  // severity nor counts as a fault.
  EXPECT_EQ(read_network().latency_ms, kAssumedLatencyMs);
  const ModuleScan scan = scan_network();
  EXPECT_EQ(scan.severity, "low");
  EXPECT_FALSE(scan.detected);
  EXPECT_TRUE(scan.findings.empty());
}

TEST(NetworkModule, TakesItsPlaceInTheCheckupTable) {
  // The table is indexed from zero and the keys from one: row 7 is module 8.
  const RepairModule& row = module_table()[7];
  EXPECT_TRUE(row.scan);
  EXPECT_TRUE(row.treat);
  EXPECT_EQ(module_key(8), "m8_network");
}

}  // namespace
}  // namespace quillfen::repair

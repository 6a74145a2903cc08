/*
 * Checks the peripheral module with a runner fixture that gives every run the same `output` and
 * `exit_code`, treats a run as not started when `output` holds no value, and records each request.
 * scan_peripherals runs one PowerShell script that prints Get-PnpDevice as CSV, parses the rows
 * into devices with a kind from the name and a status from the exact status text, and grades the
 * list. treat_peripherals rescans and only reports the faulty devices with fixed advice, and the
 * engine reaches the same module as cause nine.
 */
#include "repair/m9_peripheral.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"
#include "repair/treatment.h"
#include "support/files.h"
#include "support/one_answer_runner.h"

namespace quillfen::repair {
namespace {

// The fixture directory comes from the build through the QUILLFEN_FIXTURES macro.
const std::filesystem::path kFixtures = std::filesystem::path(QUILLFEN_FIXTURES) / "repair";

// The four advice lines that follow the device lines of a real treatment, in this order.
const std::vector<std::string> kAdvice = {"建议 1：拔掉设备换一个 USB 口重插；U 盘/键鼠可先换口试试",
                                          "建议 2：设备管理器中找到带黄色感叹号的设备 → 右键“更新驱动程序”",
                                          "建议 3：打印任务堆积时，重启电脑通常即可清空打印队列",
                                          "以上均需您手动操作，本程序不自动重装/卸载外设驱动"};

using Peripherals = testing::OneAnswerRunner;

TEST_F(Peripherals, ChineseDeviceListFromTheCsvTheSystemPrints) {
  output = testing::read_file(kFixtures / "pnp_devices_zh.csv");
  const PeripheralScan scan = scan_peripherals();

  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].program, "powershell");
  EXPECT_EQ(requests[0].arguments.back(), kPeripheralsScript);
  EXPECT_TRUE(kPeripheralsScript.ends_with(
      "Get-PnpDevice | Select-Object -Property FriendlyName, Status | ConvertTo-Csv -NoTypeInformation"));

  struct Expected {
    std::string name, kind, status, note;
  };
  // Rows keep the order of the CSV; an error gets the "驱动异常" note, a warning gets no note, and an
  // Unknown status counts as ok.
  const std::vector<Expected> expected = {
      {"Microsoft Print to PDF", "printer", "ok", ""},
      {"USB Printing Support", "printer", "error", "驱动异常"},
      {"HID Keyboard Device", "keyboard", "ok", ""},
      {"符合 HID 标准的鼠标", "other", "ok", ""},
      {"USB 大容量存储设备", "usb", "warning", ""},
      {"通用即插即用监视器", "other", "ok", ""},  // Unknown counts as fine
      {"Canon, Inc. LBP2900", "other", "error", "驱动异常"},  // a quoted comma stays in the name
      {"英特尔(R) 无线 Bluetooth(R)", "other", "ok", ""},
  };
  ASSERT_EQ(scan.devices.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(scan.devices[i].name, expected[i].name);
    EXPECT_EQ(scan.devices[i].kind, expected[i].kind) << expected[i].name;
    EXPECT_EQ(scan.devices[i].status, expected[i].status) << expected[i].name;
    EXPECT_EQ(scan.devices[i].note, expected[i].note) << expected[i].name;
  }
  // Warnings count as faults alongside errors: the fault list names all three, joined by ", ", and
  // the first finding counts every device.
  EXPECT_EQ(scan.scan.severity, "medium");
  EXPECT_TRUE(scan.scan.detected);
  EXPECT_EQ(scan.scan.findings,
            (std::vector<std::string>{"检测到 8 个外设",
                                      "异常设备：USB Printing Support, USB 大容量存储设备, Canon, Inc. LBP2900"}));
}

TEST_F(Peripherals, NothingToListOrNothingWrongIsLow) {
  // Header only, empty output, and rows whose status is Unknown, empty or lower-case "ok" all
  // leave nothing faulty; a row with one field is skipped and a bare "\n" line end is accepted.
  const std::optional<std::string> outputs[] = {
      std::nullopt,  // PowerShell cannot be started
      std::string("\"FriendlyName\",\"Status\"\r\n"),
      std::string(""),
      std::string("\"FriendlyName\",\"Status\"\r\n\"HID Keyboard Device\",\"Unknown\"\r\n\"Mouse\",\"\"\r\n"
                  "\"only one field\"\r\n\"Pen\",\"ok\"\n"),
  };
  for (const auto& text : outputs) {
    output = text;
    const auto scan = scan_peripherals();
    EXPECT_EQ(scan.scan.severity, "low") << text.value_or("<not started>");
    EXPECT_FALSE(scan.scan.detected);
    EXPECT_TRUE(scan.scan.findings.empty());
    for (const auto& device : scan.devices) EXPECT_EQ(device.status, "ok") << device.name;
  }
  // output still holds the last text, whose three two-field rows become devices.
  EXPECT_EQ(scan_peripherals().devices.size(), 3u);
}

TEST_F(Peripherals, AFailedExitStillGivesTheDevicesItListedAndBrokenBytesAreReplaced) {
  // A non-zero exit still yields the parsed rows, and each byte that is not valid UTF-8 becomes
  // its own U+FFFD (EF BF BD).
  output = "\"FriendlyName\",\"Status\"\r\n\"\xB4\xF2\xD3\xA1\xBB\xFA\",\"Pred Fail\"\r\n";
  exit_code = 1;
  const auto scan = scan_peripherals();
  ASSERT_EQ(scan.devices.size(), 1u);
  // GBK "打印机": D3 A1 happens to be a whole UTF-8 character and stays.
  EXPECT_EQ(scan.devices[0].name, "\xEF\xBF\xBD\xEF\xBF\xBD\xD3\xA1\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(scan.devices[0].status, "warning");
  EXPECT_TRUE(scan.scan.detected);
}

TEST(PeripheralRules, KindByNameAndStatusByExactText) {
  // Kind is a case-insensitive substring test in a fixed order: printer wins over USB and keyboard
  // over mouse when a name has both, and anything else is other.
  const std::pair<const char*, const char*> kinds[] = {
      {"HP uSb PRINTER", "printer"}, {"USB Root Hub", "usb"}, {"Logitech KEYBOARD", "keyboard"},
      {"HID-compliant mouse", "mouse"}, {"Keyboard and Mouse", "keyboard"}, {"Realtek Audio", "other"}};
  for (const auto& [name, kind] : kinds) EXPECT_EQ(device_kind(name), kind) << name;
  // Status matches the exact text, letter case and spaces included; any text not listed, even
  // "error" or "Error ", is ok.
  const std::pair<const char*, const char*> statuses[] = {{"OK", "ok"},           {"Error", "error"}, {"Degraded", "warning"},
                                                          {"Pred Fail", "warning"}, {"Unknown", "ok"}, {"error", "ok"},
                                                          {"Error ", "ok"},        {"", "ok"}};
  for (const auto& [text, status] : statuses) EXPECT_EQ(device_status(text), status) << text;
}

TEST_F(Peripherals, TreatmentNamesTheFaultyDevicesAndChangesNothing) {
  output = testing::read_file(kFixtures / "pnp_devices_zh.csv");
  // The dry line counts the three faulty devices, warnings included.
  const auto dry = treat_peripherals(true);
  EXPECT_EQ(dry.lines, std::vector<std::string>{"试装：将复核 3 个异常外设（驱动操作风险高，只给安全修复指引）"});

  auto expected = kAdvice;
  // Each faulty device is named with its kind in parentheses; the reason is added only when the
  // note is non-empty, and the advice follows.
  expected.insert(expected.begin(), {"异常外设：USB Printing Support（printer），原因：驱动异常",
                                     "异常外设：USB 大容量存储设备（usb）", "异常外设：Canon, Inc. LBP2900（other），原因：驱动异常"});
  const auto real = treat_peripherals(false);
  EXPECT_EQ(real.lines, expected);
  // Only advice is given, so the outcome is NothingToDo.
  EXPECT_EQ(real.outcome, ChangeOutcome::NothingToDo);
  EXPECT_FALSE(real.metric_after);
  // Only the reading script ever ran.
  for (const auto& request : requests) EXPECT_EQ(request.arguments.back(), kPeripheralsScript);

  output = "\"FriendlyName\",\"Status\"\r\n\"HID Keyboard Device\",\"OK\"\r\n";
  EXPECT_EQ(treat_peripherals(false).lines, std::vector<std::string>{"外设状态均正常，无需处理"});
  EXPECT_EQ(treat_peripherals(true).lines, std::vector<std::string>{"试装：将复核 0 个异常外设（驱动操作风险高，只给安全修复指引）"});
}

TEST_F(Peripherals, TheEngineTreatsCauseNineAsAdvice) {
  output = testing::read_file(kFixtures / "pnp_devices_zh.csv");
  const auto result = treat(9, true, false, TreatmentParts{.modules = std::cref(module_table()), .start_report = [](auto) {}});
  EXPECT_TRUE(result.success);
  EXPECT_TRUE(result.rollback_available);
  // Seven is the real treatment's three device lines plus its four advice lines.
  EXPECT_EQ(result.actions_taken.size(), 7u);
  EXPECT_TRUE(scan_module(9).detected);
}

TEST(PeripheralsHere, NoDeviceToolOnThisSystemListsNoDevices) {
  // Runs on the real host: with no device tool there is no CSV, so the list is empty and the scan
  // is low.
  const auto scan = scan_peripherals();
  EXPECT_TRUE(scan.devices.empty());
  EXPECT_EQ(scan.scan.severity, "low");
  EXPECT_FALSE(scan.scan.detected);
}

}  // namespace
}  // namespace quillfen::repair

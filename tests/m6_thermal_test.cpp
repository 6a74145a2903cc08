/*
 * Tests wmi_number conversion, CPU temperature reading by read_cpu_temperature, the advice from
 * treat_thermal, and the Linux acpi_thermal_zone_rows reader. The Temperatures fixture installs a
 * host copy whose query answers the ACPI zone query from acpi and the counter query from counters,
 * recording each namespace|query pair in asked. ACPI zones are given in tenths of a kelvin. When
 * no zone yields a usable value, the reading falls back to counter rows in whole kelvin and skips
 * _Total. Readings round to whole degrees Celsius; 75 °C is medium and 85 °C is high.
 */
#include "repair/m6_thermal.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/linux/linux.h"
#include "platform/platform.h"
#include "support/files.h"
#include "support/temp_data_folder.h"

namespace quillfen::repair {
namespace {

using platform::QueryRow;
using Rows = std::expected<std::vector<QueryRow>, std::string>;

TEST(WmiNumber, TakesIntegersFloatsAndNumericTextOnly) {
  EXPECT_EQ(wmi_number(std::int64_t{-5}), -5.0);
  EXPECT_EQ(wmi_number(std::uint64_t{3000}), 3000.0);
  EXPECT_EQ(wmi_number(301.5), 301.5);
  // Numeric text is accepted once the surrounding whitespace is trimmed, including exponent form.
  EXPECT_EQ(wmi_number(std::string(" 3015 \r\n")), 3015.0);
  EXPECT_EQ(wmi_number(std::string("2.5e3")), 2500.0);
  // Empty values, booleans, empty text, and text with a unit or words all give no number.
  for (const platform::QueryValue& value : {platform::QueryValue{}, platform::QueryValue{true},
                                            platform::QueryValue{std::string("")}, platform::QueryValue{std::string("30 C")},
                                            platform::QueryValue{std::string("warm")}}) {
    EXPECT_FALSE(wmi_number(value));
  }
}

class Temperatures : public ::testing::Test {
 protected:
  Temperatures() {
    platform::Host fake = platform::host();
    fake.query = [this](std::string_view name_space, std::string_view query) -> Rows {
      asked.emplace_back(fmt_pair(name_space, query));
      if (name_space == kAcpiZoneNamespace && query == kAcpiZoneQuery) return acpi;
      if (name_space == kCounterNamespace && query == kCounterQuery) return counters;
      return std::unexpected(std::string("unexpected query"));
    };
    scoped_.emplace(std::move(fake));
  }
  static std::string fmt_pair(std::string_view a, std::string_view b) { return std::string(a) + "|" + std::string(b); }

  // Both sources fail by default, so each test sets only the source it needs.
  Rows acpi = std::unexpected(std::string("Not supported"));
  Rows counters = std::unexpected(std::string("Invalid class"));
  std::vector<std::string> asked;
  std::optional<platform::ScopedHost> scoped_;
};

QueryRow zone(platform::QueryValue value) { return QueryRow{{"CurrentTemperature", std::move(value)}}; }
QueryRow counter(std::string name, platform::QueryValue kelvin) {
  return QueryRow{{"Name", std::move(name)}, {"Temperature", std::move(kelvin)}};
}

TEST_F(Temperatures, TenthsOfAKelvinAreRoundedAndTheHottestZoneWins) {
  acpi = std::vector<QueryRow>{zone(std::uint64_t{3000})};
  // 3000 tenths is 300.0 K; that gives 26.85 °C, rounded to 27, which is low, undetected and
  // without a finding.
  auto scan = read_cpu_temperature();
  EXPECT_TRUE(scan.has_reading);
  EXPECT_EQ(scan.celsius, 27u);  // 26.85
  EXPECT_EQ(scan.scan.severity, "low");
  EXPECT_FALSE(scan.scan.detected);
  EXPECT_TRUE(scan.scan.findings.empty());
  // Only one query is made, because a usable zone stops the fallback to the counters.
  EXPECT_EQ(asked.size(), 1u);

  // 3482 is 75.05 °C, the text "3582" is 85.05 °C and 3100 is 36.85 °C. The hottest, 85, wins and
  // is high.
  acpi = std::vector<QueryRow>{zone(std::uint64_t{3482}), zone(std::string("3582")), zone(std::int64_t{3100})};
  scan = read_cpu_temperature();
  EXPECT_EQ(scan.celsius, 85u);
  EXPECT_EQ(scan.scan.severity, "high");
  EXPECT_TRUE(scan.scan.detected);
  EXPECT_EQ(scan.scan.findings, std::vector<std::string>{"CPU 温度 85°C"});

  acpi = std::vector<QueryRow>{zone(std::uint64_t{3482})};
  scan = read_cpu_temperature();
  EXPECT_EQ(scan.celsius, 75u);
  EXPECT_EQ(scan.scan.severity, "medium");

  // 74.5 °C rounds away from zero to 75
  acpi = std::vector<QueryRow>{zone(3476.5)};
  EXPECT_EQ(read_cpu_temperature().celsius, 75u);
}

TEST_F(Temperatures, OutOfRangeZonesFallBackToTheCounterInWholeKelvin) {
  // 131.85 °C and -25.15 °C do not count, nor do values that are no numbers
  acpi = std::vector<QueryRow>{zone(std::uint64_t{4050}), zone(std::uint64_t{2480}), zone(true), QueryRow{}};
  // Counter rows carry a Name. _Total is skipped even though it is the hottest, and 331 K (57.85
  // °C) wins over "320" (46.85 °C).
  counters = std::vector<QueryRow>{counter("_Total", std::uint64_t{400}), counter("\\_TZ.THRM", std::uint64_t{331}),
                                   counter("\\_TZ.CPUZ", std::string("320"))};
  const auto scan = read_cpu_temperature();
  // Two queries are made: the counters are asked only after the zones gave nothing usable.
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_TRUE(scan.has_reading);
  EXPECT_EQ(scan.celsius, 58u);  // 331 K is 57.85 °C; _Total's 400 K is skipped
  EXPECT_FALSE(scan.scan.detected);
}

TEST_F(Temperatures, NoSourceGivesTheUnreadableFinding) {
  // An empty zone list and a failing zone query behave alike, and a lone _Total counter gives no
  // reading.
  for (const Rows& rows : {Rows(std::vector<QueryRow>{}), Rows(std::unexpected(std::string("Access denied")))}) {
    acpi = rows;
    counters = std::vector<QueryRow>{counter("_Total", std::uint64_t{330})};
    const auto scan = read_cpu_temperature();
    EXPECT_FALSE(scan.has_reading);
    EXPECT_EQ(scan.scan.severity, "low");
    EXPECT_FALSE(scan.scan.detected);
    EXPECT_EQ(scan.scan.findings, std::vector<std::string>{
                                      "无法读取 CPU 温度（传感器权限不足或本机无温度传感器），可用鲁大师等工具人工确认散热状态"});
  }
}

TEST_F(Temperatures, TreatmentGivesAdviceOnAFreshReading) {
  acpi = std::vector<QueryRow>{zone(std::uint64_t{3582})};
  // The dry run queries nothing, so asked stays empty.
  EXPECT_EQ(treat_thermal(true).lines, std::vector<std::string>{"试装：将读取温度并给出散热建议（不改动任何设置）"});
  EXPECT_TRUE(asked.empty());

  // At 85 °C the advice covers dust cleaning, thermal paste, airflow and temporary relief; at 37
  // °C it says no treatment is needed.
  EXPECT_EQ(treat_thermal(false).lines,
            (std::vector<std::string>{"当前 CPU 温度约 85°C", "温度偏高，建议：关机后清理出风口灰尘（台式机/笔记本清灰）",
                                      "建议：使用 2 年以上可考虑更换 CPU 导热硅脂（找专业维修操作）",
                                      "建议：别把笔记本放在床上/沙发等软面上用，垫高底部帮助进风",
                                      "临时缓解：关闭暂时不用的高占用程序；以上均为建议，不自动执行"}));
  acpi = std::vector<QueryRow>{zone(std::uint64_t{3100})};
  EXPECT_EQ(treat_thermal(false).lines, (std::vector<std::string>{"当前 CPU 温度约 37°C", "散热正常，无需处理"}));
  // With no zones and the counter query failing, the treatment uses its own unreadable wording,
  // which differs from the scan finding.
  acpi = std::vector<QueryRow>{};
  EXPECT_EQ(treat_thermal(false).lines,
            (std::vector<std::string>{"无法读取 CPU 温度（传感器权限不足），本项不做自动判断",
                                      "建议：用鲁大师 / HWiNFO 等工具看实时温度，待机长期 >70°C 或满载 >90°C 需清灰/换硅脂"}));
}

TEST(AcpiThermalZones, OnlyAcpiZonesAreListedInTenthsOfAKelvin) {
  testing::TempDataFolder folder;
  const auto root = folder.base() / "thermal";
  // Each thermal_zoneN folder holds a type file and a temp file in millidegrees Celsius.
  testing::write_file(root / "thermal_zone0" / "type", "acpitz\n");
  testing::write_file(root / "thermal_zone0" / "temp", "27800\n");
  testing::write_file(root / "thermal_zone1" / "type", "x86_pkg_temp\n");
  testing::write_file(root / "thermal_zone1" / "temp", "45000\n");
  testing::write_file(root / "thermal_zone2" / "type", "acpitz\n");
  testing::write_file(root / "thermal_zone2" / "temp", "-5000\n");
  testing::write_file(root / "thermal_zone3" / "type", "acpitz\n");
  testing::write_file(root / "thermal_zone3" / "temp", "unavailable\n");
  testing::write_file(root / "cooling_device0" / "type", "Processor\n");

  // Only acpitz zones with a numeric temp become rows, in folder order. The x86_pkg_temp zone, the
  // "unavailable" zone and the cooling device are left out.
  const auto rows = platform::linux_host::acpi_thermal_zone_rows(root);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // 27800 is 27.8 °C, 300.95 K or 3009.5 tenths, listed as 3010. -5000 is 268.15 K or 2681.5
  // tenths, listed as 2682.
  EXPECT_EQ((*rows)[0].at("CurrentTemperature"), platform::QueryValue{std::uint64_t{3010}});
  EXPECT_EQ((*rows)[1].at("CurrentTemperature"), platform::QueryValue{std::uint64_t{2682}});

  // A missing folder is an error, not an empty list.
  EXPECT_FALSE(platform::linux_host::acpi_thermal_zone_rows(root / "missing"));
}

}  // namespace
}  // namespace quillfen::repair

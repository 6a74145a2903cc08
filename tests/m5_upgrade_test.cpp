/*
 * Tests how score_inputs grades hardware, how hardware_inputs reads its inputs, and the advice
 * that treat_upgrade and the treat engine give for cause 5. The UpgradeTreatment fixture copies
 * platform::host(), replaces system_snapshot and query with lambdas that serve the fixture's
 * inputs and count snapshots, and installs the copy with ScopedHost for the fixture's lifetime.
 * From the cases, raw points are 6 per whole GiB up to 16 GiB, 10 per logical processor up to 8
 * processors, and 1 per 200 MHz up to 20 points. The score is half the raw total, rounded down.
 */
#include "repair/m5_upgrade.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "repair/treatment.h"

namespace quillfen::repair {
namespace {

constexpr std::uint64_t kGiB = 1073741824;

HardwareInputs machine(std::uint64_t memory, std::uint32_t processors, std::optional<std::uint64_t> mhz) {
  return HardwareInputs{.logical_processors = processors, .first_processor_mhz = mhz, .total_memory_bytes = memory};
}

TEST(HardwareScore, GradesMemoryProcessorsAndClock) {
  struct Case {
    HardwareInputs snapshot;
    std::uint8_t score;
    std::string severity;
    std::vector<std::string> advice;
    std::vector<std::string> findings;
  };
  // Severity follows raw points: 54 is high, 60 and 97 are medium, 103 and above are low. Advice
  // names memory below 8 GiB and fewer than 4 processors. Findings appear only when detected,
  // giving the score and the advice joined by "、".
  const std::vector<Case> cases = {
      // 48 + 40 + 15 = 103
      {machine(8 * kGiB, 4, 3000), 51, "low", {}, {}},
      // 24 + 20 + 10 = 54
      {machine(4 * kGiB, 2, 2000), 27, "high", {"升级内存到 8GB+", "考虑升级 CPU 或换电脑"},
       {"硬件评分 27/100", "建议升级项：升级内存到 8GB+、考虑升级 CPU 或换电脑"}},
      // 48 + 40 + 5 = 93: nothing to upgrade, so a lighter system is advised
      {machine(8 * kGiB, 4, 1000), 46, "medium", {"建议降级到 Win10 LTSC"}, {"硬件评分 46/100", "建议升级项：建议降级到 Win10 LTSC"}},
      // 32 GiB counts as 16, 12 processors as 8, the clock at most 20 points: 96 + 80 + 20
      {machine(32 * kGiB, 12, 5000), 98, "low", {}, {}},
      // just under 8 GiB: 7 GiB counts (42 + 40 + 15 = 97)
      {machine(8 * kGiB - 1, 4, 3000), 48, "medium", {"升级内存到 8GB+"}, {"硬件评分 48/100", "建议升级项：升级内存到 8GB+"}},
      // raw exactly 60 is medium: 6*6 + 2*10 + 4
      {machine(6 * kGiB, 2, 800), 30, "medium", {"升级内存到 8GB+", "考虑升级 CPU 或换电脑"},
       {"硬件评分 30/100", "建议升级项：升级内存到 8GB+、考虑升级 CPU 或换电脑"}},
      // no processor listed
      {machine(0, 0, std::nullopt), 0, "high", {"升级内存到 8GB+", "考虑升级 CPU 或换电脑"},
       {"硬件评分 0/100", "建议升级项：升级内存到 8GB+、考虑升级 CPU 或换电脑"}},
  };
  for (const auto& c : cases) {
    const auto result = score_inputs(c.snapshot);
    // SCOPED_TRACE tags each failure with the case's memory and processor count, since the loop
    // alone does not show which case failed.
    SCOPED_TRACE(::testing::Message() << c.snapshot.total_memory_bytes << " bytes, " << c.snapshot.logical_processors);
    EXPECT_EQ(result.score, c.score);
    EXPECT_EQ(result.scan.severity, c.severity);
    EXPECT_EQ(result.scan.detected, c.severity != "low");
    EXPECT_EQ(result.advice, c.advice);
    EXPECT_EQ(result.scan.findings, c.findings);
  }
}

TEST(HardwareScore, LowScoresKeepTheirAdviceWithoutFindings) {
  // 16 GiB, 2 processors at 4000 MHz: 96 + 20 + 20 = 136, yet fewer than 4 processors.
  const auto result = score_inputs(machine(16 * kGiB, 2, 4000));
  // Raw 136 scores 68 and is low, so no finding is made, yet the processor advice remains in
  // advice.
  EXPECT_FALSE(result.scan.detected);
  EXPECT_TRUE(result.scan.findings.empty());
  EXPECT_EQ(result.advice, std::vector<std::string>{"考虑升级 CPU 或换电脑"});
}

class UpgradeTreatment : public ::testing::Test {
 protected:
  UpgradeTreatment() {
    platform::Host fake = platform::host();
    // Counts calls so tests can tell whether a snapshot was taken.
    fake.system_snapshot = [this] {
      ++snapshots;
      return platform::SystemSnapshot{.first_processor_brand = "Test CPU",
                                      .logical_processors = inputs.logical_processors,
                                      .total_memory_bytes = inputs.total_memory_bytes,
                                      .available_memory_bytes = 0};
    };
    fake.query = [this](std::string_view name_space, std::string_view query)
        -> std::expected<std::vector<platform::QueryRow>, std::string> {
      // Only the clock query is answered; any other namespace or query fails with an error.
      if (name_space != kClockNamespace || query != kClockQuery) return std::unexpected(std::string("Invalid query"));
      // With no clock, the answer is an empty row list, which hardware_inputs turns into an empty
      // first_processor_mhz.
      if (!inputs.first_processor_mhz) return std::vector<platform::QueryRow>{};
      // WMI gives the clock as an unsigned 32-bit number, one row per processor socket.
      return std::vector<platform::QueryRow>{{{"CurrentClockSpeed", *inputs.first_processor_mhz}},
                                             {{"CurrentClockSpeed", std::uint64_t{100}}}};
    };
    // The optional lets the ScopedHost be emplaced once fake is fully built.
    scoped_.emplace(std::move(fake));
  }
  HardwareInputs inputs;
  int snapshots = 0;
  std::optional<platform::ScopedHost> scoped_;
};

TEST_F(UpgradeTreatment, InputsComeFromTheSnapshotAndTheFirstProcessorsClock) {
  inputs = machine(4 * kGiB, 2, 2000);
  const auto read = hardware_inputs();
  EXPECT_EQ(read.logical_processors, 2u);
  EXPECT_EQ(read.total_memory_bytes, 4 * kGiB);
  EXPECT_EQ(read.first_processor_mhz, std::optional<std::uint64_t>{2000});
  inputs = machine(8 * kGiB, 4, std::nullopt);
  // inputs is read on each call, so the second call sees the new machine.
  EXPECT_FALSE(hardware_inputs().first_processor_mhz);
}

TEST_F(UpgradeTreatment, ADryRunOnlyAnnounces) {
  inputs = machine(4 * kGiB, 2, 2000);
  const auto output = treat_upgrade(true);
  EXPECT_EQ(output.lines, std::vector<std::string>{"试装：将评估硬件并给出升级/降级建议（不改动任何设置）"});
  // snapshots stays 0 because a dry run reads no hardware.
  EXPECT_EQ(snapshots, 0);
}

TEST_F(UpgradeTreatment, ARealRunGivesTheAdviceOfAFreshScore) {
  inputs = machine(4 * kGiB, 2, 2000);
  // 4 GiB, 2 processors and 2000 MHz score 27. Each advice item gets a "建议：" line, followed by a
  // general tip and a closing note that nothing runs automatically.
  EXPECT_EQ(treat_upgrade(false).lines,
            (std::vector<std::string>{"硬件评分 27/100", "建议：升级内存到 8GB+", "建议：考虑升级 CPU 或换电脑",
                                      "加内存/换固态是性价比最高的提速方式；换机前可先试轻量版系统",
                                      "以上均为建议，硬件升级是物理操作，本程序不自动执行"}));
  inputs = machine(8 * kGiB, 4, 3000);
  // Without advice, a real run gives only the score and a no-upgrade line.
  EXPECT_EQ(treat_upgrade(false).lines, (std::vector<std::string>{"硬件评分 51/100", "硬件性能尚可，暂无需升级"}));
}

TEST_F(UpgradeTreatment, TheEngineReportsAdviceAsATreatmentWithoutMetrics) {
  inputs = machine(4 * kGiB, 2, 2000);
  int reports = 0;
  // For this cause the result counts as a completed treatment, yet start_report is never called
  // and no metric is recorded.
  const auto result = treat(5, true, false, TreatmentParts{.start_report = [&](experience::ExperienceReport) { ++reports; }});
  EXPECT_TRUE(result.success);
  EXPECT_TRUE(result.rollback_available);
  EXPECT_EQ(result.message, "治疗完成");
  EXPECT_EQ(result.actions_taken.front(), "硬件评分 27/100");
  EXPECT_FALSE(result.metric_before);
  EXPECT_FALSE(result.metric_after);
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(scan_module(5).findings.front(), "硬件评分 27/100");
}

}  // namespace
}  // namespace quillfen::repair

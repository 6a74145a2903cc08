/*
 * Scores the PC's memory, logical processors and first processor's clock, and turns a low score
 * into advice, changing nothing. hardware_inputs reads the system once, score_inputs grades
 * whatever inputs it is given, and score_hardware joins the two. The module's scan and
 * treat_upgrade each call score_hardware anew.
 */
#include "repair/m5_upgrade.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quillfen::repair {

namespace {

constexpr std::uint64_t kGiB = 1073741824;
constexpr std::uint64_t kCountedMemoryGb = 16;
constexpr std::uint32_t kCountedProcessors = 8;
constexpr std::uint64_t kMhzPerPoint = 200;
constexpr std::uint64_t kMaxMhzPoints = 20;
constexpr std::uint64_t kAdvisedMemoryBytes = 8 * kGiB;
constexpr std::uint32_t kAdvisedProcessors = 4;
constexpr std::uint64_t kSufficientRaw = 100;
constexpr std::uint64_t kMediumRaw = 60;

}  // namespace

HardwareScore score_inputs(const HardwareInputs& inputs) {
  // Memory counts in whole GiB, rounded down and capped at 16. Processors cap at 8, and the clock
  // gives one point per 200 MHz up to 20, so raw tops out at 96 + 80 + 20 = 196.
  const std::uint64_t memory_gb = std::min(inputs.total_memory_bytes / kGiB, kCountedMemoryGb);
  const std::uint64_t cpus = std::min(inputs.logical_processors, kCountedProcessors);
  const std::uint64_t mhz_points = std::min(inputs.first_processor_mhz.value_or(0) / kMhzPerPoint, kMaxMhzPoints);
  const std::uint64_t raw = memory_gb * 6 + cpus * 10 + mhz_points;

  HardwareScore result;
  // The score is half of raw, at most 98, so the cast never wraps. Example: 8 GiB, 4 processors
  // and 2400 MHz give 48 + 40 + 12 = 100, a score of 50.
  result.score = static_cast<std::uint8_t>(raw / 2);
  if (inputs.total_memory_bytes < kAdvisedMemoryBytes) result.advice.emplace_back("升级内存到 8GB+");
  if (inputs.logical_processors < kAdvisedProcessors) result.advice.emplace_back("考虑升级 CPU 或换电脑");

  // A raw of 100 or more reports nothing, yet any advice already added stays. For example, 7 GiB,
  // 8 processors and 4000 MHz give 142, with the memory advice kept but no finding.
  if (raw >= kSufficientRaw) {
    result.scan = ModuleScan{.severity = "low", .detected = false, .findings = {}};
    return result;
  }
  // A low score with no memory or processor shortfall still gets one line of advice. Example: 8
  // GiB, 4 processors and no clock give raw 88, graded medium.
  if (result.advice.empty()) result.advice.emplace_back("建议降级到 Win10 LTSC");
  result.scan = ModuleScan{.severity = raw >= kMediumRaw ? "medium" : "high",
                           .detected = true,
                           .findings = {fmt::format("硬件评分 {}/100", result.score),
                                        fmt::format("建议升级项：{}", fmt::join(result.advice, "、"))}};
  return result;
}

HardwareInputs hardware_inputs() {
  const auto& host = platform::host();
  const platform::SystemSnapshot snapshot = host.system_snapshot();
  HardwareInputs inputs{.logical_processors = snapshot.logical_processors,
                        .first_processor_mhz = std::nullopt,
                        .total_memory_bytes = snapshot.total_memory_bytes};
  // Only the first row's clock is read. An unsigned value is kept, and so is a signed one that is
  // not negative; anything else leaves the clock unset, which scores 0 points.
  if (const auto rows = host.query(kClockNamespace, kClockQuery); rows && !rows->empty()) {
    const auto clock = rows->front().find("CurrentClockSpeed");
    if (clock != rows->front().end()) {
      if (const auto* mhz = std::get_if<std::uint64_t>(&clock->second)) {
        inputs.first_processor_mhz = *mhz;
      } else if (const auto* signed_mhz = std::get_if<std::int64_t>(&clock->second); signed_mhz && *signed_mhz >= 0) {
        inputs.first_processor_mhz = static_cast<std::uint64_t>(*signed_mhz);
      }
    }
  }
  return inputs;
}

HardwareScore score_hardware() { return score_inputs(hardware_inputs()); }

TreatmentOutput treat_upgrade(bool dry_run) {
  TreatmentOutput output;
  if (dry_run) {
    output.lines.emplace_back("试装：将评估硬件并给出升级/降级建议（不改动任何设置）");
    return output;
  }
  const HardwareScore score = score_hardware();
  output.lines.push_back(fmt::format("硬件评分 {}/100", score.score));
  // This follows the scan's detected flag, not the advice list, so advice kept under a high raw
  // score is never printed.
  if (!score.scan.detected) {
    output.lines.emplace_back("硬件性能尚可，暂无需升级");
    return output;
  }
  for (const auto& advice : score.advice) output.lines.push_back(fmt::format("建议：{}", advice));
  output.lines.emplace_back("加内存/换固态是性价比最高的提速方式；换机前可先试轻量版系统");
  output.lines.emplace_back("以上均为建议，硬件升级是物理操作，本程序不自动执行");
  return output;
}

RepairModule upgrade_module() {
  return RepairModule{.scan = [] { return ScanReport{.scan = score_hardware().scan, .startup_items = 0, .every_source_read = false}; },
                      .treat = treat_upgrade};
}

}  // namespace quillfen::repair

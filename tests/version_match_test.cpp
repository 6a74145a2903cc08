/*
 * Checks how processor model strings map to a generation number, how processor, memory, disk and
 * current OS map to a recommended Windows target, and that the registered "recommend_target_os"
 * command returns that recommendation as JSON text. Each table row is checked on its own, with the
 * model or a label streamed into the failure message so a broken row can be found. The edition
 * rows include boundary cases for memory and disk size.
 */
#include "reinstall/version_match.h"

#include <memory>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "support/account_commands.h"
#include "support/recording_port.h"
#include "ui/commands.h"

namespace quillfen::reinstall::version_match {
namespace {

// The expected reasons are compared verbatim with advice.reason. In the table, kKeep always goes
// with KeepCurrent, kWin11 with Win11 and kWin10 with Win10, while kLtsc and kOld both go with
// Win10Ltsc.
constexpr const char* kKeep = "硬件满足 Windows 11 要求，保持现版本焕新即可";
constexpr const char* kWin11 = "硬件满足 Windows 11 要求，可装 Windows 11";
constexpr const char* kWin10 = "硬件跑 Windows 11 吃力，降到 Windows 10 更流畅（降级焕新）";
constexpr const char* kLtsc = "老机器建议 Windows 10 LTSC（精简轻量，跑得动）";
constexpr const char* kOld = "硬件较老，仅建议最轻的 Windows 10 LTSC；如仍卡顿考虑升级硬件";

// A four-digit model number gives only its first digit (1260P gives 1), while 14900K gives 14 and
// a five-digit Ryzen number gives nullopt. Models with no qualifying number, and the empty string,
// give nullopt.
TEST(VersionMatch, ProcessorGenerations) {
  const struct {
    const char* model;
    std::optional<int> generation;
  } cases[] = {
      {"Intel(R) Core(TM) i5-8250U CPU", 8},
      {"Intel(R) Core(TM) i7-10510U", 10},
      {"Intel Core i7-10510U", 10},
      {"Intel(R) Core(TM) i7-7700HQ", 7},
      {"Intel(R) Core(TM) i7-1260P", 1},       // four digits: the first one only
      {"Intel Core i5-1135G7", 1},
      {"Intel(R) Celeron(R) N4020", std::nullopt},  // the "n" model is passed over
      {"INTEL PENTIUM 4 CPU 3.00GHZ", std::nullopt},
      {"intel 6 5 123", std::nullopt},             // runs under four digits give nothing
      {"Intel(R) Xeon(R) E-2288G", 2},             // "e" is one letter, "2288g" decides
      {"Intel(R) Core(TM) i9-14900K", 14},
      {"AMD Ryzen 5 5600X 6-Core Processor", 5},
      {"AMD Ryzen Threadripper 1950X", 1},
      {"AMD Ryzen 5 1600", 1},
      {"AMD Ryzen 7 PRO 7840U w/ Radeon", 7},
      {"AMD Ryzen 9 16-Core 59500X", std::nullopt},  // five digits give nothing for Ryzen
      {"AMD Athlon Silver 3050U", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_generation(c.model), c.generation) << c.model;
}

// On the i5-8250U, 4096 MiB with 64 GB still reaches Win11, while 4095 MiB or 63 GB falls to
// Win10Ltsc. On the Pentium, 2048 MiB with 32 GB keeps kLtsc, while 2047 MiB or 31 GB gives kOld.
TEST(VersionMatch, EditionTable) {
  const struct {
    const char* cpu;
    std::uint64_t ram_mb;
    std::uint64_t disk_gb;
    const char* os;
    const char* target;
    const char* reason;
    // This is true in every row whose current OS is Windows 10 or 11 and whose target is lower.
    // Rows starting from Windows 8.1 or 7 expect false even when the target is Win10Ltsc.
    bool downgrade;
  } cases[] = {
      {"Intel(R) Core(TM) i5-8250U CPU", 8192, 256, "Windows 10 Pro", "Win11", kWin11, false},
      {"Intel(R) Core(TM) i5-8250U CPU", 4095, 256, "Windows 10 Pro", "Win10Ltsc", kLtsc, true},
      {"Intel(R) Core(TM) i7-10510U", 16384, 512, "Microsoft Windows 11 Pro", "KeepCurrent", kKeep, false},
      {"Intel(R) Core(TM) i7-7700HQ", 8192, 256, "Windows 11", "Win10", kWin10, true},
      {"Intel(R) Core(TM) i7-1260P", 16384, 512, "Windows 10 Home", "Win10Ltsc", kLtsc, true},
      {"Intel(R) Celeron(R) N4020", 4096, 64, "Microsoft Windows 11 Home", "Win10", kWin10, true},
      {"AMD Ryzen 5 5600X 6-Core Processor", 16384, 1000, "Win10", "Win11", kWin11, false},
      {"AMD Ryzen Threadripper 1950X", 65536, 2000, "Windows 8.1", "Win10Ltsc", kLtsc, false},
      {"AMD Athlon Silver 3050U", 8192, 100, "Windows 10 Pro", "Win10Ltsc", kLtsc, true},
      {"AMD Athlon Silver 3050U", 8192, 100, "Windows 7 Ultimate", "Win10Ltsc", kLtsc, false},
      // The Windows 11 boundaries on a capable processor.
      {"Intel(R) Core(TM) i5-8250U CPU", 4096, 64, "Windows 8.1", "Win11", kWin11, false},
      {"Intel(R) Core(TM) i5-8250U CPU", 4096, 64, "WIN11 23H2", "KeepCurrent", kKeep, false},
      {"Intel(R) Core(TM) i5-8250U CPU", 8192, 63, "Windows 8.1", "Win10Ltsc", kLtsc, false},
      {"Intel(R) Core(TM) i5-8250U CPU", 8192, 40, "Windows 11", "Win10", kWin10, true},
      // The Windows 10 boundaries.
      {"Intel(R) Pentium(R) CPU G4560", 2048, 32, "Windows 10 Pro", "Win10Ltsc", kLtsc, true},
      {"Intel(R) Pentium(R) CPU G4560", 2048, 32, "Windows 8.1", "Win10Ltsc", kLtsc, false},
      {"Intel(R) Pentium(R) CPU G4560", 2047, 500, "Windows 8.1", "Win10Ltsc", kOld, true},
      {"Intel(R) Pentium(R) CPU G4560", 8192, 31, "Windows 11 Pro", "Win10Ltsc", kOld, true},
      {"Intel(R) Core(TM) i9-14900K", 2048, 31, "Windows 10", "Win10Ltsc", kOld, true},
  };
  for (const auto& c : cases) {
    const auto advice = recommend_target_os(c.cpu, c.ram_mb, c.disk_gb, c.os);
    const auto label = fmt::format("{} / {} MiB / {} GB / {}", c.cpu, c.ram_mb, c.disk_gb, c.os);
    EXPECT_EQ(advice.target, c.target) << label;
    EXPECT_EQ(advice.reason, c.reason) << label;
    EXPECT_EQ(advice.is_downgrade, c.downgrade) << label;
  }
}

// This test goes through the registered command table rather than calling recommend_target_os
// directly. The reply's value is a string holding the advice already serialised, with its fields
// in the order target, reason, is_downgrade.
TEST(VersionMatch, TheCommandAnswersTheRecommendationAsJsonText) {
  testing::CommandAnswer answer;
  auto port = std::make_shared<testing::RecordingPort>();
  ASSERT_TRUE(ui::registered_commands().invoke(shell::Invocation{
      "recommend_target_os",
      shell::Json{{"cpuModel", "Intel(R) Core(TM) i7-7700HQ"}, {"ramMb", 8192}, {"diskGb", 256}, {"currentOs", "Windows 11"}},
      answer.responder("recommend_target_os"), shell::AppHandle{port}}));
  // The reply arrives through the responder built for "recommend_target_os" and passed in the
  // invocation. The invoke call's boolean only shows that the command was dispatched.
  const auto reply = answer.wait();
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  ASSERT_TRUE(reply["value"].is_string()) << reply.dump();
  EXPECT_EQ(reply["value"].get<std::string>(),
            R"({"target":"Win10","reason":"硬件跑 Windows 11 吃力，降到 Windows 10 更流畅（降级焕新）","is_downgrade":true})");
}

}  // namespace
}  // namespace quillfen::reinstall::version_match

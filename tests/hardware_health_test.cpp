// The hardware report from what the five scripts print on real machines (fixtures, one folder per
// scenario, each with the report expected of it).
#include "hardware_health.h"

#include <filesystem>
#include <mutex>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/powershell.h"
#include "support/account_commands.h"
#include "support/files.h"
#include "ui/commands.h"

namespace quillfen::hardware_health {
namespace {

using Outcome = std::expected<platform::RunOutcome, platform::RunFailure>;

// Root from the QUILLFEN_FIXTURES build definition; each scenario folder holds the script outputs
// and the expected.json for them.
const std::filesystem::path kScenarios = std::filesystem::path(QUILLFEN_FIXTURES) / "hardware";

// PowerShell answering each script with the scenario's file for it; a script without a file fails as it
// does where the facility is missing (exit code 1, nothing printed).
class FakeScripts {
 public:
  // folder_, lock_ and scripts_ are declared before scoped_, so they exist before the fake run is
  // installed and are destroyed after it.
  explicit FakeScripts(std::filesystem::path folder) : folder_(std::move(folder)), scoped_(make()) {}

  std::vector<std::string> scripts() const {
    // Copied under the mutex the fake run holds while recording, so the copy never sees a push in
    // progress.
    const std::scoped_lock guard(lock_);
    return scripts_;
  }

 private:
  platform::Host make() {
    platform::Host fake = platform::host();
    fake.run = [this](const platform::RunRequest& request) -> Outcome {
      const std::scoped_lock guard(lock_);
      // The script text is the last argument; with no arguments it is empty, matches no marker and
      // fails as an unexpected script.
      const std::string script = request.arguments.empty() ? std::string() : request.arguments.back();
      scripts_.push_back(script);
      const std::pair<const char*, const char*> files[] = {{"Get-PhysicalDisk", "disks.json"},
                                                           {"Win32_Battery", "battery.json"},
                                                           {"Win32_PhysicalMemory", "memory.json"},
                                                           {"Win32_VideoController", "gpus.json"},
                                                           {"Win32_BaseBoard", "baseboard.json"}};
      // The first marker the script contains picks its file.
      for (const auto& [marker, file] : files) {
        if (!script.contains(marker)) continue;
        // A missing file answers like an absent facility: exit code 1 and no output.
        if (!std::filesystem::exists(folder_ / file)) return platform::RunOutcome{.exit_code = 1};
        return platform::RunOutcome{.exit_code = 0, .standard_output = testing::read_file(folder_ / file)};
      }
      // A script matching no marker fails to run at all, which differs from a nonzero exit.
      return std::unexpected(platform::RunFailure{.text = "unexpected script"});
    };
    return fake;
  }

  std::filesystem::path folder_;
  mutable std::mutex lock_;
  std::vector<std::string> scripts_;
  platform::ScopedHost scoped_;
};

TEST(HardwareHealth, EachScenarioGivesItsReport) {
  for (const char* scenario : {"laptop", "desktop_no_battery", "worn_battery", "troubled", "no_smart"}) {
    // A fresh fake per scenario, so neither recorded scripts nor files carry over.
    FakeScripts scripts(kScenarios / scenario);
    const auto expected = json::Any::parse(testing::read_file(kScenarios / scenario / "expected.json"));
    // Written with its keys in declared order, as the page receives it.
    EXPECT_EQ(json::write(hardware_health_report()).dump(2), expected.dump(2)) << scenario;
  }
}

TEST(HardwareHealth, TheFiveScriptsRunInOrderWithUtf8Output) {
  FakeScripts scripts(kScenarios / "laptop");
  hardware_health_report();
  // The expected order is disk, battery, memory, graphics, baseboard, each sent with the UTF-8
  // console prefix before the script.
  const std::string_view expected[] = {kDiskScript, kBatteryScript, kMemoryScript, kGraphicsScript, kBaseboardScript};
  ASSERT_EQ(scripts.scripts().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(scripts.scripts()[i], fmt::format("{}{}", platform::kConsoleUtf8Prefix, expected[i]));
    EXPECT_TRUE(expected[i].starts_with('\n') && expected[i].ends_with("ConvertTo-Json\n")) << i;
  }
  EXPECT_TRUE(kDiskScript.contains("    PowerOnHours = $(if ($c -and $c.PowerOnHours) { $c.PowerOnHours } else { $null })\n"));
  EXPECT_TRUE(kBaseboardScript.contains(
      R"ps([PSCustomObject]@{ Manufacturer = "$($b.Manufacturer)".Trim(); Product = "$($b.Product)".Trim() })ps"));
}

TEST(HardwareHealth, BatteryWearOnlyFromBothCapacitiesWithDesignAtLeastFull) {
  // Wear needs both capacities with design at least full: 50000 under 52000 gives none, zeros give
  // none, a design of "60000" as text still counts and gives 0, and design alone gives no wear but
  // the capacity note. In the array, 100 design and 69 full give (100 − 69) × 100 / 100 = 31, and
  // the entry without capacities adds no note.
  const struct {
    const char* battery;
    std::optional<std::uint64_t> wear;
    bool capacity_note;
  } cases[] = {
      {R"({"Name":"B","DesignCapacity":50000,"FullChargeCapacity":52000})", std::nullopt, false},
      {R"({"Name":"B","DesignCapacity":0,"FullChargeCapacity":0})", std::nullopt, false},
      {R"({"Name":"B","DesignCapacity":"60000","FullChargeCapacity":60000})", 0, false},
      {R"({"Name":"B","DesignCapacity":50000})", std::nullopt, true},
      {R"([{"Name":"B","DesignCapacity":100,"FullChargeCapacity":69},{"Name":"C"}])", 31, false},
  };
  // Named by process id so concurrent test processes do not share the file.
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("battery-{}", ::getpid());
  for (const auto& c : cases) {
    testing::write_file(folder / "battery.json", c.battery);
    FakeScripts scripts(folder);
    const auto report = hardware_health_report();
    // Every case, even one without capacities, yields a battery.
    ASSERT_TRUE(report.battery) << c.battery;
    EXPECT_EQ(report.battery->wear_percent, c.wear) << c.battery;
    const bool noted = std::ranges::find(report.notes, "电池容量读不到，无法计算损耗（部分机型正常）") != report.notes.end();
    EXPECT_EQ(noted, c.capacity_note) << c.battery;
  }
  std::filesystem::remove_all(folder);
}

TEST(HardwareHealth, TheCommandNeverFailsAndIgnoresArguments) {
  // On this system there is no PowerShell: the real runner cannot start it.
  testing::CommandAnswer answer;
  auto port = std::make_shared<testing::RecordingPort>();
  ASSERT_TRUE(ui::registered_commands().invoke(shell::Invocation{
      "get_hardware_health", shell::Json{{"hardwareId", "x"}}, answer.responder("get_hardware_health"),
      shell::AppHandle{port}}));
  const auto reply = answer.wait();
  // The command answers ok even when every reading fails.
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  // Not one reading came back: the summary says so rather than that reading finished.
  EXPECT_EQ(reply["value"]["summary"], "硬件信息读取失败，请查看下方说明");
  // Only disk, memory and graphics give notes; the failed battery and baseboard readings add none,
  // and battery comes back null.
  EXPECT_EQ(reply["value"]["notes"], shell::Json::parse(R"(["硬盘 SMART 读取失败（可能无权限或接口不支持），已跳过",)"
                                                        R"("内存信息读取失败","显卡信息读取失败"])"));
  EXPECT_EQ(reply["value"]["battery"], nullptr);
}

}  // namespace
}  // namespace quillfen::hardware_health

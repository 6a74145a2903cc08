/*
 * Runs named playbooks through run_playbook against a FakePc rooted in a temporary data folder,
 * and checks each outcome's steps (action and output text), metrics and error. modules_with
 * supplies a repair module table whose scans return fixed reports, so the checkup's ten steps and
 * its start-up figures are known in advance. The other playbooks read the fake PC's run values,
 * PowerShell answers and temp folder instead.
 */
#include "playbooks.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "health_snapshot.h"
#include "patch_check.h"
#include "support/fake_pc.h"
#include "support/files.h"
#include "support/temp_data_folder.h"

namespace quillfen::playbooks {
namespace {

namespace fs = std::filesystem;

// A module table whose start-up scan reports `startup_items` and every other scan one finding.
repair::ModuleTable modules_with(std::uint32_t startup_items, bool every_source_read, std::string finding = "一切正常") {
  // Slot 0 is the start-up scan: severity medium, detected, findings "a" and "b", plus the given
  // figures. Every later slot reports low, not detected, with the single given finding.
  repair::ModuleTable table;
  // Captures by copy because the lambdas are called after modules_with has returned.
  table[0].scan = [=] {
    return repair::ScanReport{.scan = {.severity = "medium", .detected = true, .findings = {"a", "b"}},
                              .startup_items = startup_items,
                              .every_source_read = every_source_read};
  };
  for (std::size_t i = 1; i < table.size(); ++i) {
    table[i].scan = [finding] { return repair::ScanReport{.scan = {.severity = "low", .detected = false, .findings = {finding}}}; };
  }
  return table;
}

// data is declared before pc, and members are built in declaration order, so the FakePc gets the
// base of a folder that already exists; swapping the two lines would hand it a folder not yet
// made.
class Playbooks : public ::testing::Test {
 protected:
  testing::TempDataFolder data;
  testing::FakePc pc{data.base()};
};

// Actions run pc_scan:m1 to pc_scan:m10 in table order. Each output is "[severity] name（…）", then
// the catalogue summary, then one finding per line; a detected scan and an undetected one get
// different bracketed words.
TEST_F(Playbooks, TheCheckupGivesTenStepsStoresTheCacheAndCarriesTheStartupFigures) {
  const auto outcome = run_playbook("pc_checkup", modules_with(6, true));
  ASSERT_EQ(outcome.steps.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(outcome.steps[i].action, fmt::format("pc_scan:m{}", i + 1));
  EXPECT_EQ(outcome.steps[0].output, fmt::format("[medium] {}（发现问题）\n{}\na\nb", repair::catalogue()[0].name,
                                                 repair::catalogue()[0].summary));
  EXPECT_EQ(outcome.steps[3].output, fmt::format("[low] {}（正常）\n{}\n一切正常", repair::catalogue()[3].name,
                                                 repair::catalogue()[3].summary));
  // With 6 start-up items and every source read, the metrics carry startup_items 6 and
  // boot_seconds 20.
  EXPECT_EQ(outcome.metrics, (json::Any{{"boot_seconds", 20}, {"startup_items", 6}}));
  EXPECT_FALSE(outcome.error);

  const auto cache = health_snapshot::load_checkup_cache();
  ASSERT_TRUE(cache) << "the checkup is stored as a checkup from the home page would be";

  // When not every source was read, the start-up figures are left out and the metrics stay an
  // empty object.
  EXPECT_EQ(run_playbook("pc_checkup", modules_with(0, false)).metrics, json::Any::object());
}

TEST_F(Playbooks, StepOutputIsCutAtItsCharacterLimitNeverInsideACharacter) {
  std::string long_chinese;
  for (int i = 0; i < 5000; ++i) long_chinese += "检";
  // The default limit counts characters, not bytes: 5000 three-byte characters cut to 3800 give
  // 3800 × 3 = 11400 bytes.
  const std::string cut = first_chars(long_chinese);
  EXPECT_EQ(cut.size(), 3800u * 3);
  // A limit of 3 keeps "a", "b" and the whole "检" rather than three bytes that would split it.
  EXPECT_EQ(first_chars("ab检查", 3), "ab检");
  EXPECT_EQ(first_chars("short"), "short");

  const auto outcome = run_playbook("pc_checkup", modules_with(0, false, long_chinese));
  // Cutting the output again changes nothing, so the step output already sits within the limit and
  // ends on a whole character.
  EXPECT_EQ(outcome.steps[1].output.size(), first_chars(outcome.steps[1].output).size());
  EXPECT_TRUE(outcome.steps[1].output.ends_with("检"));
  EXPECT_LT(outcome.steps[1].output.size(), long_chinese.size());
}

// With no run values, the count is 0 and the parentheses are empty.
TEST_F(Playbooks, TheStartupAuditCountsItemsAndMarksThirdParties) {
  EXPECT_EQ(run_playbook("pc_startup_audit").steps.at(0).output, "自启项共 0 个（），疑似第三方塞入 0 个\n");

  pc.run_values[platform::RegistryRoot::CurrentUser] = {{"WeChat", std::string("C:\\WeChat\\WeChat.exe")},
                                                       {"AdHelper", std::string("C:\\ad\\helper.exe")}};
  const auto outcome = run_playbook("pc_startup_audit");
  ASSERT_EQ(outcome.steps.size(), 1u);
  EXPECT_EQ(outcome.steps[0].action, "pc_startup_audit:m1_startup");
  EXPECT_TRUE(outcome.steps[0].output.starts_with("自启项共 2 个（"));
  // Only AdHelper carries the third-party mark, so the slipped-in count is 1 of 2.
  EXPECT_TRUE(outcome.steps[0].output.ends_with("），疑似第三方塞入 1 个\n  · WeChat\n  · AdHelper（第三方）"))
      << outcome.steps[0].output;
  EXPECT_EQ(outcome.metrics, json::Any::object());
}

// 14 helpers plus SecurityHealth and NVIDIA Backend make 16. All 16 are counted as slipped in,
// both in the bracketed findings and in the trailing total.
TEST_F(Playbooks, TheStartupAuditShowsOneSlippedInCountInItsFindingsAndItsTotal) {
  // Trusted vendors that are not common applications count as slipped in, in both places.
  auto& run = pc.run_values[platform::RegistryRoot::CurrentUser];
  for (int i = 0; i < 14; ++i) run.emplace_back(fmt::format("Helper{}", i), std::string("D:\\apps\\h.exe"));
  run.emplace_back("SecurityHealth", std::string("C:\\Windows\\System32\\sh.exe"));
  run.emplace_back("NVIDIA Backend", std::string("C:\\nv\\b.exe"));
  const auto output = run_playbook("pc_startup_audit").steps.at(0).output;
  EXPECT_TRUE(output.starts_with("自启项共 16 个（检测到 16 个开机自启项；开机耗时约 40 秒；其中 16 个是偷偷塞的），疑似第三方塞入 16 个\n"))
      << output;
}

TEST_F(Playbooks, ThePatchCheckIsOneStepWithItsLine) {
  // The count script's standard output "3" becomes the installed-patch count.
  pc.powershell[std::string(patch_check::kCountScript)] = platform::RunOutcome{.exit_code = 0, .standard_output = "3"};
  const auto outcome = run_playbook("pc_patch_check");
  ASSERT_EQ(outcome.steps.size(), 1u);
  EXPECT_EQ(outcome.steps[0].action, "pc_patch_check");
  EXPECT_EQ(outcome.steps[0].output, "已装补丁 3 个（最近更新日期读取失败，建议手动检查）");
  // The step's JSON carries exit_code 0, empty stderr and duration_ms 0 alongside the line.
  EXPECT_EQ(step_to_json(outcome.steps[0]).dump(),
            R"({"action":"pc_patch_check","exit_code":0,"stdout":"已装补丁 3 个（最近更新日期读取失败，建议手动检查）",)"
            R"("stderr":"","duration_ms":0})");
}

// The 2048-byte file is deleted, yet space_freed_mb is still reported, here as 0.
TEST_F(Playbooks, TheCleanReallyCleansAndAlwaysReportsTheFreedSpace) {
  testing::write_file(pc.temp() / "old.tmp", std::string(2048, 'x'));
  const auto outcome = run_playbook("pc_clean");
  ASSERT_EQ(outcome.steps.size(), 1u);
  EXPECT_EQ(outcome.steps[0].action, "pc_clean:m3_disk");
  EXPECT_FALSE(outcome.steps[0].output.empty());
  EXPECT_FALSE(fs::exists(pc.temp() / "old.tmp"));
  EXPECT_EQ(outcome.metrics, (json::Any{{"space_freed_mb", 0}}));
  EXPECT_FALSE(outcome.error);
}

TEST_F(Playbooks, OtherNamesAreRefusedAndRunNothing) {
  // Names must match exactly: an unknown name, upper case, empty, or a trailing space is each
  // refused.
  for (const char* name : {"pc_reinstall", "PC_CLEAN", "", "pc_clean "}) {
    const auto outcome = run_playbook(name);
    EXPECT_TRUE(outcome.steps.empty());
    EXPECT_EQ(outcome.metrics, json::Any::object());
    EXPECT_EQ(outcome.error, fmt::format("客户端当前版本暂不支持自动执行剧本 {}（重装请从客户端首页发起）", name));
  }
  // pc.runs staying empty shows that no refused name started any command.
  EXPECT_TRUE(pc.runs.empty());
}

}  // namespace
}  // namespace quillfen::playbooks

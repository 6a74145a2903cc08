/*
 * Drives run_reinstall_step through each reinstall step against a faked platform host. It checks
 * the outcome's success flag and message, the log lines, the child processes asked for, and that
 * the context changes only where a step means to change it. StepsTest builds the host in make()
 * from fields the tests set before each call, so a test sets net, reagentc, memory, system_drive
 * or volumes first and then runs the step. Every child request lands in runs. Table-driven tests
 * clear runs between cases because one fixture serves the whole table.
 */
#include "reinstall/steps.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "json/record.h"
#include "platform/platform.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace quillfen::reinstall {
namespace {

using platform::RunFailure;
using platform::RunOutcome;
using platform::RunRequest;

// Binary gigabyte of 1073741824 bytes; sizes in the messages are divided by it and shown to one
// decimal, so 4 * kGiB - 1 prints as 4.0.
constexpr std::uint64_t kGiB = 1ULL << 30;

// One child's fate: an exit code, a failure to start, or running out of time.
struct ChildAnswer {
  // When set, the child ran and exited with this code; make() checks it first, so it wins over
  // stopped_at_limit.
  std::optional<int> exit_code;
  // Read only when exit_code is empty: true gives a time-limit failure, false a failure to start.
  bool stopped_at_limit = false;
};

ChildAnswer exits(int code) { return {.exit_code = code}; }
// Both fields empty, which make() turns into a RunFailure carrying the missing-file text.
ChildAnswer cannot_start() { return {}; }
ChildAnswer times_out() { return {.stopped_at_limit = true}; }

// A PC whose children, memory, disks and user folders the test sets; its profile is an empty folder.
class StepsTest : public ::testing::Test {
 protected:
  // host_ is declared last, so profile and every field the fake's lambdas capture are constructed
  // before make() runs.
  StepsTest() : host_(make()) {}

  // Every field gets a distinct value, so a step that rewrites any of them shows up in the
  // before/after JSON comparison.
  static ReinstallContext context_at(ReinstallStep step) {
    return ReinstallContext{.hardware_id = "0123456789abcdef0123456789abcdef",
                            .target_os = "win11_22h2",
                            .current_step = step,
                            .backup_id = "backup-before",
                            .rollback_id = "rollback-before",
                            .payment_id = "PI-01234567-1800000000",
                            .started_at = 1'800'000'000};
  }

  // Compact JSON of the whole context; equal strings before and after a step show the step left
  // the context untouched.
  static std::string as_json(const ReinstallContext& context) { return json::compact(json::write(context)); }

  ChildAnswer net = exits(0);
  std::vector<ChildAnswer> reagentc;  // in the order of the runs; missing ones exit 0
  // Reported as total_memory_bytes in the snapshot; 8 GiB clears the 4 GiB pre-check floor.
  std::uint64_t memory = 8 * kGiB;
  std::string system_drive = "C:";
  std::vector<platform::DiskVolume> volumes{{.mount_point = "C:\\", .total_bytes = 256 * kGiB, .available_bytes = 100 * kGiB}};
  // Every request the step makes, in order, including ones that fail to start; each is recorded
  // before its answer is chosen.
  std::vector<RunRequest> runs;

  testing::TempDataFolder data;
  std::filesystem::path profile = data.base() / "profile";

 private:
  // Starts from the real host and replaces the child runner, system snapshot, disk list, system
  // drive, user and profile folders and some environment variables; anything not replaced keeps
  // its real behaviour.
  platform::Host make() {
    namespace fs = std::filesystem;
    // The profile must exist and stay empty so backup steps find a profile with no folders.
    fs::create_directories(profile);
    platform::Host fake = platform::host();
    fake.run = [this](const RunRequest& request) -> std::expected<RunOutcome, RunFailure> {
      runs.push_back(request);
      // Any program other than net and reagentc fails to start.
      ChildAnswer answer = cannot_start();
      if (request.program == "net") answer = net;
      if (request.program == "reagentc") {
        // The current request is already in runs, hence the minus one: on the second reagentc call
        // the count is 2, earlier is 1 and reagentc[1] answers.
        const std::size_t earlier = std::ranges::count(runs, std::string("reagentc"), &RunRequest::program) - 1;
        answer = earlier < reagentc.size() ? reagentc[earlier] : exits(0);
      }
      if (answer.exit_code) return RunOutcome{.exit_code = *answer.exit_code};
      // stopped_at_limit is carried into the RunFailure so the step can word a time-out
      // differently from a failure to start.
      return std::unexpected(RunFailure{.stopped_at_limit = answer.stopped_at_limit,
                                        .text = answer.stopped_at_limit ? "stopped at its time limit"
                                                                        : "No such file or directory"});
    };
    fake.system_snapshot = [this] { return platform::SystemSnapshot{.logical_processors = 4, .total_memory_bytes = memory}; };
    fake.disk_volumes = [this] { return volumes; };
    fake.system_drive = [this] { return system_drive; };
    // Every user folder lookup fails.
    fake.user_folder = [this](platform::UserFolder) -> std::expected<fs::path, std::string> {
      return std::unexpected(std::string("no such folder"));
    };
    // Kept so folders other than the profile still come from the real host.
    const auto folders = fake.known_folder;
    fake.known_folder = [this, folders](platform::KnownFolder folder) -> std::expected<fs::path, std::string> {
      if (folder == platform::KnownFolder::Profile) return profile;
      return folders(folder);
    };
    const auto env = fake.env;
    fake.env = [this, env](std::string_view name) -> std::optional<std::string> {
      // Both home variables point at the empty profile, so no real user data is reached through
      // them.
      if (name == "HOME" || name == "USERPROFILE") return profile.string();
      // XDG_ variables read as unset.
      if (name.starts_with("XDG_")) return std::nullopt;
      // Nothing listens there: a step that reached for the service would fail at once, never leave the PC.
      if (name == "HOME_API_BASE") return std::string("http://127.0.0.1:9");
      return env(name);
    };
    return fake;
  }

  platform::ScopedHost host_;
};

TEST_F(StepsTest, PreCheckNamesEveryFailedCheckInOrder) {
  // Each case sets the four pre-check inputs. Volumes are given positionally as mount point, total
  // bytes and available bytes; total bytes is 0 throughout, and the expected messages follow
  // available bytes alone.
  const struct Case {
    const char* name;
    std::string target;
    ChildAnswer net;
    std::uint64_t memory;
    std::string system_drive;
    std::vector<platform::DiskVolume> volumes;
    bool success;
    std::string message;
  } cases[] = {
      {"all pass", "win10_ltsc_2021", exits(0), 8 * kGiB, "C:", {{"C:\\", 0, 100 * kGiB}}, true,
       "预检通过：目标系统 win10_ltsc_2021"},
      {"target in other case", "win11_22H2", exits(0), 8 * kGiB, "C:", {{"C:\\", 0, 100 * kGiB}}, false,
       "预检未通过：不支持的目标系统 win11_22H2（可选：win10_ltsc_2021 / win11_22h2）"},
      {"all four fail", "win7", exits(2), 2 * kGiB, "C:", {{"D:\\", 0, 500 * kGiB}}, false,
       "预检未通过：不支持的目标系统 win7（可选：win10_ltsc_2021 / win11_22h2）；"
       "客户端需要以管理员权限运行（重装要写系统引导项）；内存不足 4GB（当前 2.0GB）；"
       "系统盘剩余空间不足 32GB（当前 0.0GB），请先清理"},
      {"net cannot start", "win11_22h2", cannot_start(), 8 * kGiB, "C:", {{"C:\\", 0, 100 * kGiB}}, false,
       "预检未通过：客户端需要以管理员权限运行（重装要写系统引导项）"},
      {"net runs out of time", "win11_22h2", times_out(), 8 * kGiB, "C:", {{"C:\\", 0, 100 * kGiB}}, false,
       "预检未通过：客户端需要以管理员权限运行（重装要写系统引导项）"},
      {"exactly 4 GiB", "win11_22h2", exits(0), 4 * kGiB, "C:", {{"C:\\", 0, 100 * kGiB}}, true,
       "预检通过：目标系统 win11_22h2"},
      {"one byte under 4 GiB", "win11_22h2", exits(0), 4 * kGiB - 1, "C:", {{"C:\\", 0, 100 * kGiB}}, false,
       "预检未通过：内存不足 4GB（当前 4.0GB）"},
      {"lower-case drive", "win11_22h2", exits(0), 8 * kGiB, "c:", {{"C:\\", 0, 40 * kGiB}}, true,
       "预检通过：目标系统 win11_22h2"},
      {"first matching disk decides", "win11_22h2", exits(0), 8 * kGiB, "C:",
       {{"D:\\", 0, 500 * kGiB}, {"c:/", 0, 31 * kGiB + kGiB / 2}, {"C:\\", 0, 500 * kGiB}}, false,
       "预检未通过：系统盘剩余空间不足 32GB（当前 31.5GB），请先清理"},
      {"exactly 32 GiB", "win11_22h2", exits(0), 8 * kGiB, "C:", {{"C:\\", 0, 32 * kGiB}}, true,
       "预检通过：目标系统 win11_22h2"},
      {"one byte under 32 GiB", "win11_22h2", exits(0), 8 * kGiB, "C:", {{"C:\\", 0, 32 * kGiB - 1}}, false,
       "预检未通过：系统盘剩余空间不足 32GB（当前 32.0GB），请先清理"},
      {"no disks at all", "win11_22h2", exits(0), 8 * kGiB, "C:", {}, false,
       "预检未通过：系统盘剩余空间不足 32GB（当前 0.0GB），请先清理"},
  };
  for (const auto& c : cases) {
    net = c.net;
    memory = c.memory;
    system_drive = c.system_drive;
    volumes = c.volumes;
    // Cleared per case so the single-run check below sees only this case's requests.
    runs.clear();
    auto context = context_at(ReinstallStep::Step1_PreCheck);
    context.target_os = c.target;
    const std::string before = as_json(context);

    const auto outcome = run_reinstall_step(context);
    EXPECT_EQ(outcome.success, c.success) << c.name;
    EXPECT_EQ(outcome.message, c.message) << c.name;
    EXPECT_EQ(as_json(context), before) << c.name;
    // net session runs exactly once per pre-check, even when the target is already unsupported, so
    // all failed checks are reported together.
    ASSERT_EQ(runs.size(), 1u) << c.name;
    EXPECT_EQ(runs[0].program, "net");
    EXPECT_EQ(runs[0].arguments, std::vector<std::string>{"session"});
    // Every child is given a positive time limit.
    EXPECT_GT(runs[0].time_limit.count(), 0);
  }
}

// The target is logged as given, before it is validated, with its newline escaped as a backslash
// and n; the real newline after it ends the log line.
TEST_F(StepsTest, PreCheckLogsItsTarget) {
  testing::LogCapture log;
  auto context = context_at(ReinstallStep::Step1_PreCheck);
  context.target_os = "win11_22H2\n";
  run_reinstall_step(context);
  EXPECT_TRUE(log.contains("INFO  quillfen_client::reinstall::pe_boot] [reinstall] step 1: pre-check for win11_22H2\\n\n"));
}

// With an empty profile the step counts zero L1 folders, succeeds and leaves the context as it
// was.
TEST_F(StepsTest, BackupConfirmCountsNoFoldersOnAnEmptyProfile) {
  testing::LogCapture log;
  auto context = context_at(ReinstallStep::Step2_BackupConfirm);
  const std::string before = as_json(context);
  const auto outcome = run_reinstall_step(context);
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(outcome.message, "将备份 0 个 L1 目录，请勾选 L2 目录");
  EXPECT_EQ(as_json(context), before);
  EXPECT_TRUE(log.contains("INFO  quillfen_client::reinstall::backup] [reinstall] step 2: backup confirm\n"));
}

// Lower-case version-4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b;
// FullMatch requires the whole id to match.
const RE2 kUuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Each run replaces rollback_id with a freshly drawn UUID and makes two reagentc runs, so two
// calls give four requests; backup_id and current_step stay as set.
TEST_F(StepsTest, RollbackPointEnablesRecoveryAndDrawsANewIdEachTime) {
  testing::LogCapture log;
  auto context = context_at(ReinstallStep::Step4_5_RollbackPoint);

  const auto first = run_reinstall_step(context);
  ASSERT_TRUE(first.success) << first.message;
  ASSERT_TRUE(context.rollback_id);
  const std::string first_id = *context.rollback_id;
  EXPECT_TRUE(RE2::FullMatch(first_id, kUuid4)) << first_id;
  EXPECT_EQ(first.message, "回滚点已创建：" + first_id);

  const auto second = run_reinstall_step(context);
  ASSERT_TRUE(second.success) << second.message;
  EXPECT_TRUE(RE2::FullMatch(*context.rollback_id, kUuid4));
  EXPECT_NE(*context.rollback_id, first_id);
  EXPECT_EQ(second.message, "回滚点已创建：" + *context.rollback_id);
  EXPECT_EQ(context.backup_id, "backup-before");
  EXPECT_EQ(context.current_step, ReinstallStep::Step4_5_RollbackPoint);

  // Only the first call's pair is checked here: /enable first, then /setreimage with the recovery
  // path.
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[0].program, "reagentc");
  EXPECT_EQ(runs[0].arguments, std::vector<std::string>{"/enable"});
  EXPECT_EQ(runs[1].program, "reagentc");
  EXPECT_EQ(runs[1].arguments, (std::vector<std::string>{"/setreimage", "/path", "C:\\Recovery\\WindowsRE"}));
  for (const auto& run : runs) EXPECT_GT(run.time_limit.count(), 0);
  EXPECT_TRUE(log.contains("INFO  quillfen_client::reinstall::rollback] [reinstall] step 4.5: rollback point\n"));
}

TEST_F(StepsTest, RollbackPointFailsWhenItsToolFails) {
  // Each case scripts reagentc answers in call order. A failing /enable stops the step before
  // /setreimage, so that case makes one run.
  const struct Case {
    std::vector<ChildAnswer> reagentc;
    std::size_t runs;
    std::string message;
  } cases[] = {
      {{cannot_start()}, 1,
       "回滚点创建失败：reagentc /enable 无法运行（No such file or directory），Windows 恢复环境未就绪"},
      {{exits(2)}, 1, "回滚点创建失败：reagentc /enable 执行失败（退出码 2），Windows 恢复环境未就绪"},
      {{exits(0), exits(-1073741819)}, 2,
       "回滚点创建失败：reagentc /setreimage /path C:\\Recovery\\WindowsRE 执行失败（退出码 -1073741819），"
       "Windows 恢复环境未就绪"},
      {{exits(0), times_out()}, 2,
       "回滚点创建失败：reagentc /setreimage /path C:\\Recovery\\WindowsRE 超过 120 秒未结束，已停止，"
       "Windows 恢复环境未就绪"},
  };
  for (const auto& c : cases) {
    reagentc = c.reagentc;
    runs.clear();
    auto context = context_at(ReinstallStep::Step4_5_RollbackPoint);
    const std::string before = as_json(context);
    // On failure the context, rollback_id included, stays as it was. The exit code is shown
    // signed, and a time-out names the 120-second limit.
    const auto outcome = run_reinstall_step(context);
    EXPECT_FALSE(outcome.success) << c.message;
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(as_json(context), before) << c.message;
    EXPECT_EQ(runs.size(), c.runs) << c.message;
  }
}

// Uses the default host, with no fixture. The test expects reagentc to be unavailable there, so
// /enable cannot run, and rollback_id, never set in this context, stays empty.
TEST(RollbackPoint, AMissingToolOnTheRealRunnerFailsTheStep) {
  testing::TempDataFolder data;
  ReinstallContext context{.hardware_id = "h", .target_os = "win11_22h2",
                           .current_step = ReinstallStep::Step4_5_RollbackPoint};
  const auto outcome = run_reinstall_step(context);
  EXPECT_FALSE(outcome.success);
  EXPECT_TRUE(outcome.message.starts_with("回滚点创建失败：reagentc /enable 无法运行（")) << outcome.message;
  EXPECT_FALSE(context.rollback_id);
}

// Each listed step is refused: it fails with its own message, starts no child, leaves the context
// untouched and writes exactly one WARN line under its module's log target.
TEST_F(StepsTest, RefusedStepsSayWhyAndTouchNothing) {
  const struct Case {
    ReinstallStep step;
    std::string target;
    std::string line;
    std::string message;
  } cases[] = {
      {ReinstallStep::Step4_PEDownload, "pe_boot",
       "[reinstall] step 4: PE download requested but no signed PE source exists",
       "PE 镜像自动下载尚未支持（暂无签名 PE 下载源），请走人工服务通道"},
      {ReinstallStep::Step5_PEBoot, "pe_boot", "[reinstall] step 5: PE boot refused — no verified PE image on disk",
       "未检测到经校验的 PE 镜像，已拒绝修改引导项和重启（防止变砖）"},
      {ReinstallStep::Step5_5_TrialInstall, "trial_install",
       "[reinstall] step 5.5: trial install refused — requires real PE environment",
       "试装预览需在 PE 环境内执行，自动 PE 流程尚未上线，请走人工服务通道"},
      {ReinstallStep::Step6_DriverMatch, "driver_match",
       "[reinstall] step 6: driver match refused — requires real PE environment",
       "驱动匹配需在 PE 环境内执行，自动 PE 流程尚未上线，请走人工服务通道"},
      {ReinstallStep::Step8_ImageInstall, "full_install",
       "[reinstall] step 8: install refused — requires real PE environment",
       "该步骤需在 PE 环境内执行，自动 PE 流程尚未上线，请走人工服务通道"},
      {ReinstallStep::Step9_OEMActivate, "oem_reactivate",
       "[reinstall] step 9: OEM activate refused — requires completed real install",
       "OEM 激活需在重装完成后的新系统内执行，当前自动流程未到达该阶段"},
      {ReinstallStep::Step10_FirstBoot, "full_install",
       "[reinstall] step 10: first boot refused — requires real PE environment",
       "该步骤需在 PE 环境内执行，自动 PE 流程尚未上线，请走人工服务通道"},
      {ReinstallStep::Step11_ClientRestore, "full_install",
       "[reinstall] step 11: client restore refused — requires real PE environment",
       "该步骤需在 PE 环境内执行，自动 PE 流程尚未上线，请走人工服务通道"},
      {ReinstallStep::Step12_VerifyComplete, "full_install", "[reinstall] step 12: verify refused — no real install happened",
       "无法验证：自动安装未执行（需人工接管完成后由工程师确认）"},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    runs.clear();
    auto context = context_at(c.step);
    const std::string before = as_json(context);
    const auto outcome = run_reinstall_step(context);
    EXPECT_FALSE(outcome.success) << c.line;
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(as_json(context), before) << c.line;
    EXPECT_TRUE(runs.empty()) << c.line;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.line;
    // ends_with ignores whatever the logger writes before the level; two spaces follow WARN, as
    // they follow INFO in the other tests.
    EXPECT_TRUE(lines[0].ends_with(fmt::format("WARN  quillfen_client::reinstall::{}] {}\n", c.target, c.line)))
        << lines[0];
  }
}

// These steps call into other modules, which fail on this PC. The step must return that failure as
// an unsuccessful, non-empty message and keep the context, ids included.
TEST_F(StepsTest, StepsOfOtherModulesPassTheirFailureThroughAndKeepTheIds) {
  // Nobody is logged in and the profile is empty, so the backup, the download and the refund all fail.
  const struct Case {
    ReinstallStep step;
    std::string line;
  } cases[] = {
      {ReinstallStep::Step3_DataBackup, "INFO  quillfen_client::reinstall::backup] [reinstall] step 3: data backup (real copy)\n"},
      {ReinstallStep::Step7_ImageDownload,
       "INFO  quillfen_client::reinstall::image_download] [reinstall] step 7: image download for win11_22h2\n"},
      {ReinstallStep::Step12_5_AutoRefundOnFail,
       "WARN  quillfen_client::reinstall::oem_reactivate] [reinstall] failed, triggering auto refund (real backend call)\n"},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    auto context = context_at(c.step);
    const std::string before = as_json(context);
    const auto outcome = run_reinstall_step(context);
    EXPECT_FALSE(outcome.success) << c.line;
    EXPECT_FALSE(outcome.message.empty()) << c.line;
    EXPECT_EQ(as_json(context), before) << c.line;
    EXPECT_TRUE(log.contains(c.line)) << c.line;
    // The refund step wraps the underlying error between a fixed prefix and a fixed suffix that
    // send the user to a manual refund.
    if (c.step == ReinstallStep::Step12_5_AutoRefundOnFail) {
      EXPECT_TRUE(outcome.message.starts_with("重装失败且自动退款未成功（")) << outcome.message;
      EXPECT_TRUE(outcome.message.ends_with("），请联系客服人工退款")) << outcome.message;
    }
  }
}

}  // namespace
}  // namespace quillfen::reinstall

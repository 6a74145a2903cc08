/*
 * Tests the startup-item scan and its treatment against a faked host: registry Run keys,
 * startup-folder shortcuts, and scheduled tasks and services read from PowerShell replies. The
 * fixture replaces the host's folder, environment, clock, registry and run hooks with lambdas over
 * its own fields. Each test first fills Registry, PowerShell, env and files. It then calls
 * scan_startup or treat_startup and checks the items, notes and output lines, and what was backed
 * up, deleted or moved. The ScopedHost must be installed before those calls, and env must hold
 * APPDATA for the user startup folder to be read.
 */
#include "repair/m1_startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "platform/powershell.h"
#include "repair/treatment.h"
#include "support/files.h"
#include "support/temp_data_folder.h"

namespace quillfen::repair {
namespace {

namespace fs = std::filesystem;
using platform::RegistryRoot;

// Registry state that the fake hooks read and record. A root absent from run makes its Run-key
// read fail with an access-denied text. backups is keyed by whatever name the code under test
// writes, which carries a source prefix.
struct Registry {
  std::map<RegistryRoot, std::vector<platform::RegistryEntry>> run;  // a missing root cannot be opened
  std::map<std::string, std::string> backups;                        // "HKCU::name" → value
  // Each Run value removal, in call order, so a test can check that nothing was deleted or which
  // root came first.
  std::vector<std::pair<RegistryRoot, std::string>> deleted;
  // When set, every write to the backup key fails with key_failed, so a test can show that a Run
  // value stays in place when its backup is not made.
  bool backup_key_fails = false;
};

// Canned PowerShell replies, chosen by which script is the last argument of a run request.
struct PowerShell {
  std::optional<std::string> tasks;     // none: PowerShell cannot be started
  std::optional<std::string> services;
  // Reply to the task-disabling script. An empty string still counts as success, while reset makes
  // the run itself fail.
  std::optional<std::string> disable_answer = std::string("Ready");
  // Every run request in order. Tests use it to show that a dry run never sends the disable
  // script, and to read the environment handed to that script.
  std::vector<platform::RunRequest> requests;
};

class StartupItems : public ::testing::Test {
 protected:
  // Copies the current host and overrides only what these tests touch. The original known_folder
  // is captured by value, so folders other than roaming still resolve through it.
  StartupItems() {
    fs::create_directories(roaming());
    platform::Host fake = platform::host();
    const auto folders = fake.known_folder;
    fake.known_folder = [this, folders](platform::KnownFolder folder) -> std::expected<fs::path, std::string> {
      if (folder == platform::KnownFolder::RoamingAppData) return roaming();
      return folders(folder);
    };
    fake.env = [this](std::string_view name) -> std::optional<std::string> {
      const auto found = env.find(std::string(name));
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    // A fixed clock. 1700000000 is the stamp the real-run test expects to see in a backup file
    // name.
    fake.now_unix = [] { return std::int64_t{1700000000}; };
    fake.registry_values = [this](RegistryRoot root, std::string_view key)
        -> std::expected<std::vector<platform::RegistryEntry>, std::string> {
      // Every registry read in this module targets the Run key, so a read of any other key fails
      // the test.
      EXPECT_EQ(key, kRunKey);
      const auto found = registry.run.find(root);
      if (found == registry.run.end()) return std::unexpected(std::string("拒绝访问。"));
      return found->second;
    };
    fake.registry_write_text = [this](RegistryRoot root, std::string_view key, std::string_view name,
                                      std::string_view value) -> std::expected<void, platform::RegistryWriteFailure> {
      // Backups may only go to the HKCU backup key, even for an entry that came from HKLM.
      EXPECT_EQ(root, RegistryRoot::CurrentUser);
      EXPECT_EQ(key, kStartupBackupKey);
      if (registry.backup_key_fails) return std::unexpected(platform::RegistryWriteFailure{.key_failed = true, .text = "拒绝访问。"});
      registry.backups[std::string(name)] = std::string(value);
      return {};
    };
    fake.registry_delete_value = [this](RegistryRoot root, std::string_view key,
                                        std::string_view name) -> std::expected<void, platform::RegistryWriteFailure> {
      // Deletions are recorded and never fail, so a missing deletion can only mean the code under
      // test chose to skip it.
      EXPECT_EQ(key, kRunKey);
      registry.deleted.emplace_back(root, std::string(name));
      return {};
    };
    fake.run = [this](const platform::RunRequest& request) -> std::expected<platform::RunOutcome, platform::RunFailure> {
      shell.requests.push_back(request);
      const std::string& script = request.arguments.back();
      std::optional<std::string> answer;
      // Scripts are matched against the module's own constants. Any other script gets no answer
      // and fails like a missing program.
      if (script == kScheduledTasksScript) answer = shell.tasks;
      else if (script == kServicesScript) answer = shell.services;
      else if (script == kDisableTaskScript) answer = shell.disable_answer;
      if (!answer) return std::unexpected(platform::RunFailure{.stopped_at_limit = false, .text = "No such file or directory"});
      return platform::RunOutcome{.exit_code = 0, .standard_output = *answer, .standard_error = {}, .output_truncated = false};
    };
    // Installed after every hook is set. env is filled afterwards, which works because the env
    // hook reads the map at call time.
    scoped_.emplace(std::move(fake));
    env["APPDATA"] = roaming().string();
  }

  fs::path roaming() const { return data_.base() / "roaming"; }
  // Where the scan should find user shortcuts, under the faked APPDATA.
  fs::path user_startup() const { return roaming() / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup"; }

  // Appends n string values named Helper0, Helper1 and so on to the HKCU Run key, all with one
  // command, so a test can reach an exact item count.
  void fill_run_key(std::size_t n) {
    auto& values = registry.run[RegistryRoot::CurrentUser];
    for (std::size_t i = 0; i < n; ++i) values.emplace_back(fmt::format("Helper{}", i), std::string("C:\\Tools\\h.exe"));
  }

  testing::TempDataFolder data_;
  std::optional<platform::ScopedHost> scoped_;
  std::map<std::string, std::string> env;
  Registry registry;
  // Empty replies by default, so the task and service scans succeed with no items. A test sets
  // JSON to add items, or resets a reply to make PowerShell fail.
  PowerShell shell{.tasks = std::string(""), .services = std::string("")};
};

TEST_F(StartupItems, SourcesAreReadInOrderAndUnreadableOnesBecomeNotes) {
  // Counter holds a number, not text, and is dropped. Only the two string values become items, in
  // Run-key order.
  registry.run[RegistryRoot::CurrentUser] = {{"Updater", std::string("C:\\Tools\\up.exe")},
                                             {"Counter", std::uint32_t{1}},
                                             {"Expanded", std::string("%ProgramFiles%\\x.exe")}};
  // The .LNK extension matches whatever its case, and the item name drops it. The .txt file and
  // the directory named Sub.lnk do not become items.
  testing::write_file(user_startup() / "Notes.LNK", "x");
  testing::write_file(user_startup() / "readme.txt", "x");
  fs::create_directories(user_startup() / "Sub.lnk");
  // Tel is skipped for its Microsoft Corporation author, and the last two entries for a non-string
  // Name or Path. Orphan's null Path gives a command of just a backslash and its name.
  shell.tasks = R"([{"Name":"Sync","Path":"\\Vendor\\","State":"Ready","Author":"Vendor"},)"
                R"({"Name":"Orphan","Path":null,"State":"Ready","Author":null},)"
                R"({"Name":"Tel","Path":"\\X\\","State":"Ready","Author":"Microsoft Corporation"},)"
                R"({"Name":7},{"Name":"Bad","Path":3}])";
  // A single object rather than an array is still read as one service, and a null PathName becomes
  // an empty command.
  shell.services = R"({"Name":"svcx","DisplayName":"","PathName":null})";

  const StartupScan scan = scan_startup();
  ASSERT_EQ(scan.items.size(), 6u);
  EXPECT_EQ(scan.items[0].name, "Updater");
  EXPECT_EQ(scan.items[1].name, "Expanded");
  EXPECT_EQ(scan.items[2].name, "Notes");
  EXPECT_EQ(scan.items[2].source, StartupSource::StartupFolder);
  EXPECT_EQ(scan.items[2].command, (user_startup() / "Notes.LNK").string());
  EXPECT_EQ(scan.items[3].command, "\\Vendor\\Sync");
  EXPECT_EQ(scan.items[3].author, "Vendor");
  EXPECT_EQ(scan.items[4].command, "\\Orphan");
  EXPECT_EQ(scan.items[5].name, "svcx");
  EXPECT_EQ(scan.items[5].command, "");
  EXPECT_EQ(scan.items[5].source, StartupSource::Service);
  // HKLM is absent from run and PROGRAMDATA from env. Each leaves one note while the rest of the
  // scan goes on.
  EXPECT_EQ(scan.notes, (std::vector<std::string>{"注册表 HKLM Run 键读取失败（已跳过）：拒绝访问。",
                                                  "PROGRAMDATA 环境变量缺失，公共启动文件夹未扫描"}));
  // Six items give 20 seconds. Other tests here show four giving 16 and sixteen giving 40, which
  // fits eight seconds plus two per item.
  EXPECT_EQ(scan.boot_estimate(), 20u);
}

TEST_F(StartupItems, WithoutPowerShellOrEnvironmentEachSourceLeavesItsNote) {
  // Clearing env removes APPDATA and PROGRAMDATA. With no run roots both registry reads fail, and
  // resetting the replies makes both PowerShell scans fail, giving one note per source in scan
  // order.
  env.clear();
  shell.tasks.reset();
  shell.services.reset();
  const StartupScan scan = scan_startup();
  EXPECT_TRUE(scan.items.empty());
  EXPECT_EQ(scan.notes, (std::vector<std::string>{"注册表 HKCU Run 键读取失败（已跳过）：拒绝访问。",
                                                  "注册表 HKLM Run 键读取失败（已跳过）：拒绝访问。",
                                                  "APPDATA 环境变量缺失，用户启动文件夹未扫描",
                                                  "PROGRAMDATA 环境变量缺失，公共启动文件夹未扫描",
                                                  "计划任务扫描失败（PowerShell 不可用或无权限，已跳过）",
                                                  "服务扫描失败（PowerShell 不可用或无权限，已跳过）"}));
  // With no items and no readable source, boot_estimate is empty rather than zero.
  EXPECT_FALSE(scan.boot_estimate());
  const auto report = startup_module().scan();
  // The module report also records that some source could not be read.
  EXPECT_FALSE(report.every_source_read);
  EXPECT_EQ(report.startup_items, 0u);
  // Nothing found and nothing known: no metrics.
  const auto output = treat_startup(false);
  EXPECT_FALSE(output.metric_before);
  EXPECT_EQ(output.lines, std::vector<std::string>{"没有可安全禁用的自启项（已全部保留或需管理员权限）"});
}

TEST_F(StartupItems, GradesByCount) {
  // An empty HKLM key reads fine, so only HKCU contributes and the count is exactly n.
  registry.run[RegistryRoot::LocalMachine] = {};
  const struct {
    std::size_t n;
    const char* severity;
    bool detected;
  } cases[] = {{15, "low", false}, {16, "medium", true}, {30, "medium", true}, {31, "high", true}};
  for (const auto& c : cases) {
    registry.run[RegistryRoot::CurrentUser].clear();
    fill_run_key(c.n);
    // One entry renamed to a common application shows in the findings: of 16 items, 15 count as
    // slipped in.
    registry.run[RegistryRoot::CurrentUser][0].first = "WeChat";
    const auto scan = scan_startup();
    EXPECT_EQ(scan.scan.severity, c.severity) << c.n;
    EXPECT_EQ(scan.scan.detected, c.detected) << c.n;
    if (c.n == 16) {
      EXPECT_EQ(scan.scan.findings, (std::vector<std::string>{"检测到 16 个开机自启项", "开机耗时约 40 秒", "其中 15 个是偷偷塞的"}));
    }
    if (!c.detected) {
      EXPECT_TRUE(scan.scan.findings.empty());
    }
  }
}

TEST_F(StartupItems, SlippedInCountsEveryItemThatIsNotACommonApplicationTrustedOrNot) {
  registry.run[RegistryRoot::LocalMachine] = {};
  // Thirteen helpers plus SecurityHealth under System32 and igfx under an Intel folder make 15.
  // Trusted-vendor entries still count as slipped in; only WeChat, a common application, does not.
  fill_run_key(13);
  registry.run[RegistryRoot::CurrentUser].emplace_back("SecurityHealth", std::string("C:\\Windows\\System32\\sh.exe"));
  registry.run[RegistryRoot::CurrentUser].emplace_back("igfx", std::string("C:\\Program Files\\Intel\\igfx.exe"));
  registry.run[RegistryRoot::CurrentUser].emplace_back("WeChat", std::string("C:\\WeChat\\WeChat.exe"));
  const auto scan = scan_startup();
  EXPECT_EQ(slipped_in_count(scan.items), 15u);
  EXPECT_EQ(scan.scan.findings.back(), "其中 15 个是偷偷塞的");
}

TEST(StartupLists, VendorsAndCommonApplications) {
  // Vendor trust comes from a name such as NVIDIA, or from a path inside the Windows folder
  // matched whatever its case.
  EXPECT_TRUE(is_trusted_vendor("NVIDIA Backend", "C:\\x.exe"));
  EXPECT_TRUE(is_trusted_vendor("x", "C:\\WINDOWS\\tool.exe"));
  EXPECT_TRUE(is_trusted_vendor("x", "C:\\Windows\\SysWOW64\\t.exe"));
  EXPECT_FALSE(is_trusted_vendor("Updater", "D:\\Apps\\u.exe"));
  EXPECT_TRUE(is_common_app("WeChatUpdate"));
  // Common application names match case-sensitively.
  EXPECT_FALSE(is_common_app("wechatupdate"));
  EXPECT_TRUE(is_common_app("坚果云同步"));
  EXPECT_EQ(source_label(StartupSource::ScheduledTask), "计划任务");
}

TEST_F(StartupItems, ADryRunListsWhatWouldGoAndChangesNothing) {
  registry.run[RegistryRoot::LocalMachine] = {};
  registry.run[RegistryRoot::CurrentUser] = {{"AdHelper", std::string("C:\\Ad\\a.exe")},
                                             {"WeChat", std::string("C:\\WeChat\\w.exe")}};
  testing::write_file(user_startup() / "Promo.lnk", "x");
  // A service gets advice but is never among the items to disable.
  shell.services = R"([{"Name":"adsvc","DisplayName":"Ad Service","PathName":"C:\\Ad\\svc.exe"}])";

  const auto output = treat_startup(true);
  // AdHelper and Promo are to go, and WeChat is the one kept.
  EXPECT_EQ(output.lines, (std::vector<std::string>{
                              "试装：将禁用 2 个偷偷塞入的第三方自启项（先备份原值，可恢复）",
                              "保留 1 个自启项（您常要的 / 系统与安全软件）",
                              "  · 将禁用：AdHelper（注册表·当前用户）",
                              "  · 将禁用：Promo（启动文件夹）",
                              "  · 建议手动检查第三方服务：Ad Service（C:\\Ad\\svc.exe）——服务不自动禁用",
                          }));
  EXPECT_FALSE(output.metric_before);
  // A dry run reports NothingToDo and no metrics, and leaves the registry, backups, files and the
  // disable script untouched.
  EXPECT_EQ(output.outcome, ChangeOutcome::NothingToDo);
  EXPECT_TRUE(registry.backups.empty());
  EXPECT_TRUE(registry.deleted.empty());
  EXPECT_TRUE(fs::exists(user_startup() / "Promo.lnk"));
  for (const auto& request : shell.requests) EXPECT_NE(request.arguments.back(), kDisableTaskScript);
}

TEST_F(StartupItems, ARealRunBacksUpThenDisablesEachEntry) {
  // One entry per source type. The lines and backups follow the order HKCU, HKLM, startup folder,
  // then task.
  registry.run[RegistryRoot::LocalMachine] = {{"HkHelper", std::string("C:\\Ad\\b.exe")}};
  registry.run[RegistryRoot::CurrentUser] = {{"AdHelper", std::string("C:\\Ad\\a.exe")}};
  testing::write_file(user_startup() / "Promo.lnk", "shortcut");
  // An earlier backup of the same name, and one stamped with this second, are never replaced.
  const fs::path backup = data_.data_folder() / "backup" / "startup";
  testing::write_file(backup / "Promo.lnk", "older");
  testing::write_file(backup / "Promo.lnk.1700000000", "older too");
  shell.tasks = R"({"Name":"AdTask","Path":null,"State":"Ready","Author":"Ad Co"})";
  // An empty reply from the disable script counts as success.
  shell.disable_answer = "";

  const auto output = treat_startup(false);
  EXPECT_EQ(output.lines, (std::vector<std::string>{
                              "已禁用自启项：AdHelper（注册表·当前用户；原值已备份，可恢复）",
                              "已禁用自启项：HkHelper（注册表·全机；原值已备份，可恢复）",
                              "已禁用自启项：Promo（启动文件夹；原值已备份，可恢复）",
                              "已禁用自启项：AdTask（计划任务；原值已备份，可恢复）",
                              "开机耗时预计减少 8 秒",
                          }));
  // Each backup key joins a source prefix to the entry's name, and a task's key also carries its
  // folder. A task's backed-up value is its State; a shortcut's is its own full path.
  EXPECT_EQ(registry.backups, (std::map<std::string, std::string>{
                                  {"HKCU::AdHelper", "C:\\Ad\\a.exe"},
                                  {"HKLM::HkHelper", "C:\\Ad\\b.exe"},
                                  {"FOLDER::Promo", (user_startup() / "Promo.lnk").string()},
                                  {"TASK::\\AdTask", "Ready"},
                              }));
  // Only Run values are deleted from the registry. The shortcut is moved away and the task is
  // disabled by script.
  EXPECT_EQ(registry.deleted, (std::vector<std::pair<RegistryRoot, std::string>>{
                                  {RegistryRoot::CurrentUser, "AdHelper"}, {RegistryRoot::LocalMachine, "HkHelper"}}));
  EXPECT_FALSE(fs::exists(user_startup() / "Promo.lnk"));
  EXPECT_EQ(testing::read_file(backup / "Promo.lnk"), "older");
  EXPECT_EQ(testing::read_file(backup / "Promo.lnk.1700000000"), "older too");
  // The shortcut's backup name gets the clock's stamp appended. Since that name is taken too, it
  // gets a further .1.
  EXPECT_EQ(testing::read_file(backup / "Promo.lnk.1700000000.1"), "shortcut");
  // Four items before the run give 16 seconds. Disabling all four saves 8, which leaves 8.
  EXPECT_EQ(*output.metric_before, (json::Any{{"boot_seconds", 16}}));
  EXPECT_EQ(output.metric_after->dump(), R"({"boot_saved_seconds":8,"boot_seconds":8,"startup_items_cleaned":4})");
  EXPECT_EQ(output.outcome, ChangeOutcome::Changed);
}

TEST_F(StartupItems, OneDisabledEntrySavesThreeSecondsAndFailuresAreSkippedWithTheirReason) {
  registry.run[RegistryRoot::LocalMachine] = {};
  registry.run[RegistryRoot::CurrentUser] = {{"AdHelper", std::string("C:\\Ad\\a.exe")}};
  shell.tasks = R"({"Name":"AdTask","Path":"\\Ad\\","State":"Ready","Author":"Ad"})";
  // With no disable reply the task's run fails. The task is skipped with its reason and gets no
  // backup entry, and only AdHelper's 3 seconds are claimed.
  shell.disable_answer.reset();
  auto output = treat_startup(false);
  EXPECT_EQ(output.lines, (std::vector<std::string>{"已禁用自启项：AdHelper（注册表·当前用户；原值已备份，可恢复）",
                                                    "跳过 AdTask：禁用失败（禁用计划任务失败（可能需管理员权限）），未做改动",
                                                    "开机耗时预计减少 3 秒"}));
  EXPECT_FALSE(registry.backups.contains("TASK::\\Ad\\AdTask"));

  // Second pass: the backup key now fails, so AdHelper is skipped as well. The task still fails,
  // so nothing changed and the outcome is AllFailed.
  registry.backup_key_fails = true;
  registry.deleted.clear();
  output = treat_startup(false);
  EXPECT_EQ(output.lines.front(), "跳过 AdHelper：禁用失败（创建备份键失败：拒绝访问。），未做改动");
  EXPECT_TRUE(registry.deleted.empty());  // never deleted without its backup
  EXPECT_EQ(output.outcome, ChangeOutcome::AllFailed);
}

TEST_F(StartupItems, AllServicesGiveAdviceWithoutAClosingLine) {
  registry.run[RegistryRoot::LocalMachine] = {};
  registry.run[RegistryRoot::CurrentUser] = {};
  shell.services = R"({"Name":"adsvc","DisplayName":"Ad Service","PathName":"C:\\Ad\\svc.exe"})";
  const auto output = treat_startup(false);
  // With only services, the advice wording differs from the dry run's, and no boot-time line
  // follows.
  EXPECT_EQ(output.lines, std::vector<std::string>{
                              "建议手动检查第三方服务：Ad Service（C:\\Ad\\svc.exe）——服务项影响面大，请确认后自行在服务管理器中禁用"});
}

TEST_F(StartupItems, AHostileTaskNameReachesTheScriptOnlyAsAValue) {
  registry.run[RegistryRoot::LocalMachine] = {};
  registry.run[RegistryRoot::CurrentUser] = {};
  const struct {
    const char* name;
    const char* path;  // as listed; null for none
    const char* folder;
  } cases[] = {
      {"x'; Remove-Item C:\\ -Recurse; '", "\\Ad\\", "\\Ad\\"},
      {"x’; Stop-Computer; ’", "\\", "\\"},
      {"[a]", "\\Ad\\", "\\Ad\\"},
      {"*", nullptr, "\\"},
      {"$(calc)", "\\A'b\\", "\\A'b\\"},
  };
  for (const auto& c : cases) {
    shell.requests.clear();
    nlohmann::json task{{"Name", c.name}, {"State", "Ready"}, {"Author", "Ad"}};
    task["Path"] = c.path ? nlohmann::json(c.path) : nlohmann::json(nullptr);
    shell.tasks = task.dump();
    const auto output = treat_startup(false);
    EXPECT_EQ(output.lines.front(), fmt::format("已禁用自启项：{}（计划任务；原值已备份，可恢复）", c.name));
    const auto disabling = std::find_if(shell.requests.begin(), shell.requests.end(),
                                        [](const auto& r) { return r.arguments.back() == kDisableTaskScript; });
    ASSERT_NE(disabling, shell.requests.end()) << c.name;
    EXPECT_EQ(disabling->program, "powershell");
    // The name and the folder reach PowerShell only as environment values, never inside the script
    // text.
    EXPECT_EQ(disabling->extra_environment,
              (std::vector<std::pair<std::string, std::string>>{{"QUILLFEN_TASK_NAME", c.name},
                                                                {"QUILLFEN_TASK_PATH", c.folder}}));
    EXPECT_TRUE(registry.backups.contains(fmt::format("TASK::{}{}", c.folder, c.name))) << c.name;
  }
  // The script compares literally (no wildcard matching) and holds no outside text.
  EXPECT_NE(kDisableTaskScript.find("-ceq $env:QUILLFEN_TASK_NAME"), std::string_view::npos);
  EXPECT_EQ(kDisableTaskScript.find("-TaskName"), std::string_view::npos);
}

TEST_F(StartupItems, ABackupIsNeverMovedWhenTheBackupFolderCannotBeMade) {
  registry.run[RegistryRoot::LocalMachine] = {};
  registry.run[RegistryRoot::CurrentUser] = {};
  testing::write_file(user_startup() / "Promo.lnk", "shortcut");
  // A file where the backup folder should be.
  testing::write_file(data_.data_folder() / "backup", "in the way");
  // Making the backup folder fails because a file stands at its path. The shortcut stays, nothing
  // lands in a backup folder under the working directory, and no registry backup is written.
  const auto output = treat_startup(false);
  ASSERT_FALSE(output.lines.empty());
  EXPECT_TRUE(output.lines.front().starts_with("跳过 Promo：禁用失败（创建备份目录失败：")) << output.lines.front();
  EXPECT_TRUE(fs::exists(user_startup() / "Promo.lnk"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "backup" / "startup" / "Promo.lnk"));
  EXPECT_TRUE(registry.backups.empty());
}

}  // namespace
}  // namespace quillfen::repair

// Installed programs and upgrades through winget: the tables as winget prints them (fixtures), the ids that
// may reach the package manager, its failures, and the six commands as the bridge invokes them.
#include "software.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/account_commands.h"
#include "support/files.h"
#include "support/stand_in_programs.h"
#include "ui/commands.h"

namespace quillfen::software {
namespace {

using namespace std::chrono_literals;
using platform::RegistryRoot;
using platform::RunFailure;
using platform::RunOutcome;
using Outcome = std::expected<RunOutcome, RunFailure>;

// Directory given at build time by QUILLFEN_FIXTURES; the winget output samples live in its winget
// folder.
const std::filesystem::path kFixtures = std::filesystem::path(QUILLFEN_FIXTURES) / "winget";

std::string fixture(std::string_view name) { return testing::read_file(kFixtures / name); }

// Builds a run that started and finished: the exit code defaults to 0, standard error to empty.
Outcome printed(std::string output, std::int32_t code = 0, std::string error = {}) {
  return RunOutcome{.exit_code = code, .standard_output = std::move(output), .standard_error = std::move(error)};
}

// A host whose winget answers by its first argument and whose registry holds the given Uninstall entries
// (root, key, subkey → display name and publisher); every run request is kept.
class FakeWinget {
 public:
  // One Uninstall entry: the registry root, the Uninstall key, the subkey under it, and the
  // DisplayName and Publisher values read back from it.
  struct Entry {
    RegistryRoot root;
    std::string key;
    std::string subkey;
    std::string name;
    std::string publisher;
  };

  // scoped_ is declared last, so it is built from make() after the answers, registry, lock and
  // request list exist. The hooks it installs capture this and use those members.
  explicit FakeWinget(std::map<std::string, Outcome> answers, std::vector<Entry> registry = {})
      : answers_(std::move(answers)), registry_(std::move(registry)), scoped_(make()) {}

  // Returns a copy taken under the lock, since the run hook may record requests from other threads
  // while the test reads them.
  std::vector<platform::RunRequest> requests() const {
    const std::scoped_lock guard(lock_);
    return requests_;
  }

 private:
  // Starts from the current host and replaces only the package-manager check, process runs and the
  // two registry reads.
  platform::Host make() {
    platform::Host fake = platform::host();
    fake.has_windows_package_manager = [] { return true; };
    // Each request is recorded before the lookup, so unanswered runs are counted too. The answer
    // is chosen by the first argument, such as "install" or "--version". With no arguments or no
    // scripted answer, the run fails to start, which is how the tests model a missing winget.
    fake.run = [this](const platform::RunRequest& request) -> Outcome {
      const std::scoped_lock guard(lock_);
      requests_.push_back(request);
      const auto found = request.arguments.empty() ? answers_.end() : answers_.find(request.arguments.front());
      if (found == answers_.end()) return std::unexpected(RunFailure{.text = "no answer scripted"});
      return found->second;
    };
    // Lists the subkeys of entries under this root and key. A key with no entries fails with the
    // text Windows gives for a missing key, so code under test must tolerate absent Uninstall
    // keys.
    fake.registry_subkeys = [this](RegistryRoot root,
                                   std::string_view key) -> std::expected<std::vector<std::string>, std::string> {
      std::vector<std::string> names;
      for (const auto& entry : registry_) {
        if (entry.root == root && entry.key == key) names.push_back(entry.subkey);
      }
      if (names.empty()) return std::unexpected(std::string("The system cannot find the file specified."));
      return names;
    };
    // Here the key is the full path "key\subkey", matched against each entry. Only DisplayName and
    // Publisher are answered, from the first matching entry; any other value name, or no match,
    // fails.
    fake.registry_read = [this](RegistryRoot root, std::string_view key,
                                std::string_view name) -> std::expected<platform::RegistryValue, std::string> {
      for (const auto& entry : registry_) {
        if (entry.root != root || fmt::format("{}\\{}", entry.key, entry.subkey) != key) continue;
        if (name == "DisplayName") return entry.name;
        if (name == "Publisher") return entry.publisher;
      }
      return std::unexpected(std::string("The system cannot find the file specified."));
    };
    return fake;
  }

  std::map<std::string, Outcome> answers_;
  std::vector<Entry> registry_;
  // mutable so that the const requests() can still take the lock.
  mutable std::mutex lock_;
  std::vector<platform::RunRequest> requests_;
  platform::ScopedHost scoped_;
};

// The native Uninstall key; the WOW6432Node one below is the 32-bit view. The installed-programs
// test places entries under both, in both roots.
constexpr std::string_view kNative = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall)";
constexpr std::string_view kWow = R"(SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall)";

// Each fixture must parse, and the rows compared are the cells as printed: cut names and ids keep
// their trailing "…", and an empty upgrade or source column is an empty string.
TEST(WingetTable, FixturesAsWingetPrintsThem) {
  const struct {
    const char* file;
    Table rows;
  } cases[] = {
      // The spinner drew over the header line with carriage returns; names and ids cut short end with "…".
      {"list_en.txt",
       {{"Microsoft Visual Studio Code", "Microsoft.VisualStudioCode", "1.85.1", "1.86.0", "winget"},
        {"Mozilla Firefox (x64 zh-CN)", "Mozilla.Firefox", "121.0", "", "winget"},
        {"Microsoft Visual C++ 2015-20…", "Microsoft.VCRedist.2015+.x64", "14.38.33130.0", "", "winget"},
        {"Driver Booster 11", R"(ARP\Machine\X86\Driver Booster_i…)", "11.2.0.46", "", ""},
        {"Git", "Git.Git", "2.43.0", "", "winget"}}},
      // A byte-order mark first, CR LF line ends, Chinese headers and names two columns wide each.
      {"list_zh.txt",
       {{"微信", "Tencent.WeChat", "3.9.8.25", "3.9.9.43", "winget"},
        {"腾讯QQ", "Tencent.QQ.NT", "9.9.6", "9.9.7", "winget"},
        {"2345看图王", R"(ARP\Machine\X86\2345Pic)", "10.9.0.9710", "", ""},
        {"百度网盘", "Baidu.BaiduNetdisk", "7.37.0.3", "", "winget"},
        {"WPS Office", "Kingsoft.WPSOffice.CN", "12.1.0.15990", "", "winget"}}},
      // The closing count line stays in the name column and is dropped; the pinned packages' table after
      // the blank line is not read as rows of this one.
      {"upgrade_en.txt",
       {{"Microsoft Visual Studio Code", "Microsoft.VisualStudioCode", "1.85.1", "1.86.0", "winget"},
        {"7-Zip 23.01 (x64)", "7zip.7zip", "23.01", "24.01", "winget"},
        {"Microsoft Edge WebView2 Run…", "Microsoft.EdgeWebView2Runt…", "120.0.2210.91", "121.0.2277.83", "winget"}}},
      {"list_empty.txt", {}},
  };
  for (const auto& c : cases) {
    const auto table = parse_winget_table(fixture(c.file));
    ASSERT_TRUE(table) << c.file << ": " << table.error();
    EXPECT_EQ(*table, c.rows) << c.file;
  }
}

// When no header can be found, the error quotes the end of the output. From the lines a, b, c, d
// and a lone "-", the lone dash is not quoted and only the last three lines remain: "b / c / d". A
// separator under a blank line is an empty header, quoted from the line after it. A header without
// the name, ID or version column is quoted whole.
TEST(WingetTable, HeadersItCannotReadAreErrorsThatQuoteWinget) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"No applicable upgrade found.\n", "winget 输出解析失败（未找到表头）：No applicable upgrade found."},
      {"a\nb\nc\nd\n-\n", "winget 输出解析失败（未找到表头）：b / c / d"},
      {"\n  \n----------\nx y z\n", "winget 输出解析失败（表头为空）：x y z"},
      // A tab makes a line no separator.
      {"Name Id Version\n----------\t\n", "winget 输出解析失败（未找到表头）：Name Id Version"},
      {"Title  Id  Version\n------------------\n", "winget 表头缺少名称列：Title  Id  Version"},
      {"Name  Key  Version\n------------------\n", "winget 表头缺少 ID 列：Name  Key  Version"},
      {"Name  Id  Release\n------------------\n", "winget 表头缺少版本列：Name  Id  Release"},
  };
  for (const auto& c : cases) {
    const auto table = parse_winget_table(c.text);
    ASSERT_FALSE(table) << c.text;
    EXPECT_EQ(table.error(), c.error);
  }
}

// Cells are cut at the display columns where the header names start, counting wide characters as
// two. 名称 takes 4 columns plus 5 spaces, so ID starts at column 9. 记事本 takes 6 plus 3 spaces, so
// Np.Pad also starts at 9. Likewise 版本 and 1.0 both start at column 17.
TEST(WingetTable, ColumnsFollowTheHeaderByDisplayWidth) {
  EXPECT_EQ(display_width(U'a'), 1);
  EXPECT_EQ(display_width(U'…'), 1);
  EXPECT_EQ(display_width(U'微'), 2);
  EXPECT_EQ(display_width(U'Ｑ'), 2);
  EXPECT_EQ(display_width(U'한'), 2);
  EXPECT_EQ(display_width(U'\U00020000'), 2);
  // Only three columns: every row has three cells. A line of one cell is a wrapped line and is dropped.
  const auto table = parse_winget_table(
      "名称     ID      版本\n"
      "----------------------\n"
      "记事本   Np.Pad  1.0\n"
      "只有名称\n");
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(*table, (Table{{"记事本", "Np.Pad", "1.0"}}));
}

// Blank lines and lines made only of spinner characters (-, \, | and /, with spaces) are dropped.
// The last n remaining lines are joined with " / ". The lone "--" in the second example is dropped
// the same way.
TEST(WingetOutput, TailKeepsTheLastMeaningfulLinesWithoutSpinnerFrames) {
  EXPECT_EQ(output_tail("Found Git [Git.Git]\n  -  \n\\\nStarting package install...\n | \nSuccessfully installed\n/\n",
                        2),
            "Starting package install... / Successfully installed");
  EXPECT_EQ(output_tail("a\n\n--\nb", 3), "a / b");
  EXPECT_EQ(output_tail("", 2), "");
  EXPECT_TRUE(is_not_found_output("No installed package found matching input criteria."));
  EXPECT_TRUE(is_not_found_output("找不到与输入条件匹配的已安装程序包。"));
  EXPECT_FALSE(is_not_found_output("no applicable upgrade"));  // the phrases are matched as written
}

// Install checks the id and version before winget runs. The id must be publisher.package, with no
// leading dash and no space in either part. The version may hold only letters, digits and ._-,
// must not be empty, and must not start with a dash.
TEST(WingetIds, InstallTakesOnlyPublisherDotPackageAndAPlainVersion) {
  // "a." plus 127 letters is 129 bytes, which install refuses even though it has the
  // publisher.package form.
  const std::string long_id = "a." + std::string(127, 'b');  // 129 bytes
  const struct {
    std::string id;
    std::optional<std::string> version;
    std::optional<std::string> refusal;  // none: it runs
  } cases[] = {
      {"Microsoft.VisualStudioCode", std::nullopt, std::nullopt},
      {"Mozilla.Firefox.ESR", "1.2.3-beta_4", std::nullopt},
      {"VisualStudioCode", std::nullopt, "「VisualStudioCode」不是合法的 winget 包 ID（应为 发布者.包名）"},
      {"-x.y", std::nullopt, "「-x.y」不是合法的 winget 包 ID（应为 发布者.包名）"},
      {"a.--force", std::nullopt, "「a.--force」不是合法的 winget 包 ID（应为 发布者.包名）"},
      {"a.b c", std::nullopt, "「a.b c」不是合法的 winget 包 ID（应为 发布者.包名）"},
      {long_id, std::nullopt, fmt::format("「{}」不是合法的 winget 包 ID（应为 发布者.包名）", long_id)},
      {"Git.Git", "1.0 --override", "「1.0 --override」不是合法的版本号（只允许字母数字与 ._-）"},
      {"Git.Git", "", "「」不是合法的版本号（只允许字母数字与 ._-）"},
      {"Git.Git", "-1", "「-1」不是合法的版本号（只允许字母数字与 ._-）"},
  };
  for (const auto& c : cases) {
    // A new FakeWinget for each case, so every case starts with no recorded requests.
    FakeWinget winget({{"install", printed("Successfully installed\n")}});
    const auto result = install_package(c.id, c.version);
    EXPECT_EQ(result.id, c.id);
    if (c.refusal) {
      EXPECT_EQ(result, (OpResult{.ok = false, .id = c.id, .message = *c.refusal})) << c.id;
      EXPECT_TRUE(winget.requests().empty()) << c.id;
      continue;
    }
    EXPECT_EQ(result, (OpResult{.ok = true, .id = c.id, .message = "Successfully installed"}));
    ASSERT_EQ(winget.requests().size(), 1u);
    // The exact argument list: the id as one argument after --id, matched with --exact. --version
    // and its value are appended only when a version is given.
    std::vector<std::string> expected = {"install",  "--id",     c.id, "--exact", "--silent", "--accept-package-agreements",
                                         "--accept-source-agreements", "--disable-interactivity"};
    if (c.version) {
      expected.emplace_back("--version");
      expected.push_back(*c.version);
    }
    EXPECT_EQ(winget.requests()[0].program, "winget");
    EXPECT_EQ(winget.requests()[0].arguments, expected);
    // Every install run is given a time limit.
    EXPECT_GT(winget.requests()[0].time_limit.count(), 0);
  }
}

// Upgrade and uninstall refuse the empty id, 257 bytes, a leading dash, and any control character
// (newline, tab, DEL, NEL). They also refuse an id ending in "…", which the table prints for an id
// cut short. Both give the same message and nothing runs.
TEST(WingetIds, UpgradeAndUninstallRefuseHostileIdsBeforeAnythingRuns) {
  const std::string hostile[] = {"",
                                 std::string(257, 'a'),
                                 "--all",
                                 "-h",
                                 std::string("Git.Git\n--force"),
                                 std::string("Git.Git\tx"),
                                 std::string("Git\x7f.Git"),
                                 "Git\xC2\x85.Git",  // NEL, a control character of the upper range
                                 "Microsoft.EdgeWebView2Runt…"};
  for (const auto& id : hostile) {
    FakeWinget winget({{"upgrade", printed("done\n")}, {"uninstall", printed("done\n")}});
    const auto upgrade = upgrade_package(id);
    const auto uninstall = uninstall_package(id);
    EXPECT_FALSE(upgrade.ok) << id;
    EXPECT_FALSE(uninstall.ok) << id;
    EXPECT_EQ(upgrade.id, id);
    EXPECT_EQ(upgrade.message, fmt::format("「{}」不是可操作的 winget 包 ID", id));
    EXPECT_EQ(uninstall.message, upgrade.message);
    EXPECT_TRUE(winget.requests().empty()) << id;
  }
}

// The looser rule admits registry ARP paths, Store ids, exactly 256 bytes (one less than the
// refused length) and shell metacharacters. Each is passed unchanged as the single argument after
// --id.
TEST(WingetIds, UpgradeAndUninstallRunAnyOtherIdAsOneArgument) {
  // Ids that are not publisher.package (from the registry or the Store) are upgraded and removed as listed.
  const std::vector<std::string> ids = {"Git.Git", R"(ARP\Machine\X86\2345Pic)", "9NBLGGH4NNS1", std::string(256, 'a'),
                                       "Name with spaces; & | $(x)"};
  for (const auto& id : ids) {
    FakeWinget winget({{"upgrade", printed("")}, {"uninstall", printed("Successfully uninstalled\n")}});
    // An upgrade that prints nothing gets the fixed completion text; the uninstall message is the
    // tail of what winget printed.
    EXPECT_EQ(upgrade_package(id), (OpResult{.ok = true, .id = id, .message = "升级完成"}));
    EXPECT_EQ(uninstall_package(id), (OpResult{.ok = true, .id = id, .message = "Successfully uninstalled"}));
    const auto sent = winget.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].arguments,
              (std::vector<std::string>{"upgrade", "--id", id, "--exact", "--silent", "--accept-package-agreements",
                                        "--accept-source-agreements", "--disable-interactivity"}));
    // Uninstall sends the same flags as upgrade except --accept-package-agreements.
    EXPECT_EQ(sent[1].arguments, (std::vector<std::string>{"uninstall", "--id", id, "--exact", "--silent",
                                                           "--accept-source-agreements", "--disable-interactivity"}));
  }
}

// A run that cannot start gets the App Installer prefix with the failure text. Stopping at the
// limit reports the 3600-second limit instead of the failure text. A nonzero exit gives the signed
// code and then the meaningful lines of standard output followed by those of standard error.
TEST(WingetRun, FailuresGiveTheUserWingetsOwnWords) {
  const struct {
    const char* label;
    Outcome outcome;
    OpResult result;
  } cases[] = {
      {"cannot start", std::unexpected(RunFailure{.text = "No such file or directory"}),
       {false, "Git.Git", "winget 执行失败（可能未安装应用安装器）: No such file or directory"}},
      {"stopped at its limit", std::unexpected(RunFailure{.stopped_at_limit = true, .text = "time limit"}),
       {false, "Git.Git", "winget 运行超过 3600 秒，已停止"}},
      // 0x8A15002B as Windows reports it, read as a signed number.
      {"exit code", printed("Found Git [Git.Git]\n - \nNo applicable update found.\n", platform::signed_exit_code(0x8A15002B),
                            "Try again later\n"),
       {false, "Git.Git", "winget 退出码 -1978335189：Found Git [Git.Git] / No applicable update found. / Try again later"}},
      // Spinner frames drawn over a line with carriage returns leave what a terminal would show.
      {"spinner over the last line",
       printed("Starting package install...\r\n\r   - \r   \\ \r   | \rSuccessfully installed\r\n  \\ \r\n"),
       {true, "Git.Git", "Starting package install... / Successfully installed"}},
      {"not UTF-8", printed("Installed \xff\xfe\n"), {true, "Git.Git", "Installed \xEF\xBF\xBD\xEF\xBF\xBD"}},
  };
  // Each case upgrades "Git.Git", an id upgrade accepts, so every message comes from the run's
  // outcome.
  for (const auto& c : cases) {
    FakeWinget winget({{"upgrade", c.outcome}});
    EXPECT_EQ(upgrade_package("Git.Git"), c.result) << c.label;
  }
}

// The upgrade listing runs winget with only the agreement and non-interactive flags. Each row
// becomes id, name, installed version and available version, and a cut id is kept as printed.
TEST(WingetLists, UpgradesFromFixtures) {
  {
    FakeWinget winget({{"upgrade", printed(fixture("upgrade_en.txt"))}});
    const auto items = list_upgrades();
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(*items, (std::vector<UpgradeItem>{
                          {"Microsoft.VisualStudioCode", "Microsoft Visual Studio Code", "1.85.1", "1.86.0"},
                          {"7zip.7zip", "7-Zip 23.01 (x64)", "23.01", "24.01"},
                          {"Microsoft.EdgeWebView2Runt…", "Microsoft Edge WebView2 Run…", "120.0.2210.91", "121.0.2277.83"}}));
    EXPECT_EQ(winget.requests()[0].arguments,
              (std::vector<std::string>{"upgrade", "--accept-source-agreements", "--disable-interactivity"}));
  }
  // The fourth column is read by position: a table whose fourth column is Source yields "winget"
  // as the available version. A three-column table yields no upgrades at all. Failing runs give
  // the same prefixed error as single-package commands.
  const struct {
    const char* label;
    Outcome outcome;
    std::expected<std::vector<UpgradeItem>, std::string> items;
  } cases[] = {
      {"nothing to upgrade", printed(fixture("upgrade_none.txt")), std::vector<UpgradeItem>{}},
      {"three columns only", printed("Name  Id   Version\n------------------\nGit   Git.Git 2.4\n"),
       std::vector<UpgradeItem>{}},
      {"source in place of available", printed("Name  Id       Version Source\n---------------------------\nGit   Git.Git  2.4     winget\n"),
       std::vector<UpgradeItem>{{"Git.Git", "Git", "2.4", "winget"}}},
      {"no table, no known sentence", printed("Something else happened\n"),
       std::unexpected(std::string("winget 输出解析失败（未找到表头）：Something else happened"))},
      {"missing", std::unexpected(RunFailure{.text = "No such file or directory"}),
       std::unexpected(std::string("winget 执行失败（可能未安装应用安装器）: No such file or directory"))},
  };
  for (const auto& c : cases) {
    FakeWinget winget({{"upgrade", c.outcome}});
    EXPECT_EQ(list_upgrades(), c.items) << c.label;
  }
}

// Publishers come from the Uninstall entries whose DisplayName equals the row's name. Both keys
// are read under both roots, and the native machine-wide one is read first, so 微信 takes its
// publisher rather than the WOW entry's "Other". A row with no matching entry, or an empty
// Publisher, has an empty publisher. Suspicion does not follow the publisher: WPS Office with an
// empty publisher is not flagged, while the ARP row and 百度网盘 are.
TEST(WingetLists, InstalledProgramsWithPublishersAndSuspicion) {
  FakeWinget winget({{"list", printed(fixture("list_zh.txt"))}},
                    {
                        // The native machine-wide key is read first: its publisher wins.
                        {RegistryRoot::LocalMachine, std::string(kNative), "WeChat", "微信", "腾讯科技（深圳）有限公司"},
                        {RegistryRoot::LocalMachine, std::string(kWow), "WeChat32", "微信", "Other"},
                        {RegistryRoot::CurrentUser, std::string(kNative), "QQ", "腾讯QQ", "Tencent"},
                        {RegistryRoot::CurrentUser, std::string(kWow), "Empty", "WPS Office", ""},
                    });
  const auto apps = list_installed_software();
  ASSERT_TRUE(apps) << apps.error();
  EXPECT_EQ(*apps,
            (std::vector<InstalledApp>{
                {"Tencent.WeChat", "微信", "3.9.8.25", "腾讯科技（深圳）有限公司", false},
                {"Tencent.QQ.NT", "腾讯QQ", "9.9.6", "Tencent", false},
                {R"(ARP\Machine\X86\2345Pic)", "2345看图王", "10.9.0.9710", "", true},
                {"Baidu.BaiduNetdisk", "百度网盘", "7.37.0.3", "", true},  // by its id
                {"Kingsoft.WPSOffice.CN", "WPS Office", "12.1.0.15990", "", false},
            }));
  EXPECT_EQ(winget.requests()[0].arguments,
            (std::vector<std::string>{"list", "--accept-source-agreements", "--disable-interactivity"}));
}

// Both an empty table and winget's not-found sentence give an empty list rather than an error.
TEST(WingetLists, EmptyListingsAreEmptyLists) {
  for (const auto& output : {fixture("list_empty.txt"), std::string("No installed package found matching input criteria.\n")}) {
    FakeWinget winget({{"list", printed(output)}});
    const auto apps = list_installed_software();
    ASSERT_TRUE(apps) << apps.error();
    EXPECT_TRUE(apps->empty());
  }
}

// Invokes a command through the registered command table as the bridge would. invoke() must report
// the command as found, then the answer is awaited.
class WingetCommands : public ::testing::Test {
 protected:
  shell::Json invoke(const std::string& command, shell::Json args = shell::Json::object()) {
    testing::CommandAnswer answer;
    EXPECT_TRUE(ui::registered_commands().invoke(
        shell::Invocation{command, std::move(args), answer.responder(command), app}));
    return answer.wait();
  }
  std::shared_ptr<testing::RecordingPort> port = std::make_shared<testing::RecordingPort>();
  shell::AppHandle app{port};
};

// The --version output loses its leading space, byte-order mark and CR LF before it is reported.
// The installed and upgrade rows come back as objects with named fields, and the install result is
// the OpResult as JSON.
TEST_F(WingetCommands, AnswerAsThePageReadsThem) {
  FakeWinget winget({{"--version", printed(" \xEF\xBB\xBFv1.6.3482\r\n")},
                     {"list", printed(fixture("list_en.txt"))},
                     {"upgrade", printed(fixture("upgrade_en.txt"))},
                     {"install", printed("Successfully installed\n")}});
  EXPECT_EQ(invoke("winget_status")["value"],
            shell::Json::parse(R"({"supported":true,"available":true,"version":"v1.6.3482"})"));
  const auto installed = invoke("winget_list_installed");
  ASSERT_TRUE(installed["ok"]);
  EXPECT_EQ(installed["value"].size(), 5u);
  EXPECT_EQ(installed["value"][4], shell::Json::parse(R"({"id":"Git.Git","name":"Git","version":"2.43.0",)"
                                                      R"("publisher":"","suspicious":false})"));
  EXPECT_EQ(invoke("winget_list_upgrades")["value"][1],
            shell::Json::parse(R"j({"id":"7zip.7zip","name":"7-Zip 23.01 (x64)","version":"23.01","available":"24.01"})j"));
  EXPECT_EQ(invoke("winget_install_one", {{"id", "Git.Git"}, {"version", "2.43.0"}})["value"],
            shell::Json::parse(R"({"ok":true,"id":"Git.Git","message":"Successfully installed"})"));
  // An id cut short in the table never reaches winget.
  const auto before = winget.requests().size();
  // Both ids are refused by the id check, so the count of winget requests stays where it was
  // before these two commands.
  EXPECT_EQ(invoke("winget_upgrade_one", {{"id", "Microsoft.EdgeWebView2Runt…"}})["value"]["ok"], false);
  EXPECT_EQ(invoke("winget_uninstall_one", {{"id", "--all"}})["value"]["ok"], false);
  EXPECT_EQ(winget.requests().size(), before);
}

// With the real host and StandInPath in scope, the list commands fail their whole reply. The
// single-package commands still reply ok, with an OpResult whose ok is false, carrying the id and
// the prefixed message.
TEST_F(WingetCommands, WithoutWingetOnThisSystemEveryCommandSaysSo) {
  // The real host: this system has no Windows package manager, so software management is not offered here
  // (and no winget is asked); the other commands still say why they cannot run.
  testing::StandInPath path;
  EXPECT_EQ(invoke("winget_status")["value"],
            shell::Json::parse(R"({"supported":false,"available":false,"version":null})"));
  const std::string prefix = "winget 执行失败（可能未安装应用安装器）: ";
  for (const char* command : {"winget_list_installed", "winget_list_upgrades"}) {
    const auto reply = invoke(command);
    EXPECT_EQ(reply["ok"], false) << command;
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(prefix)) << reply.dump();
  }
  for (const char* command : {"winget_upgrade_one", "winget_uninstall_one", "winget_install_one"}) {
    const auto reply = invoke(command, {{"id", "Git.Git"}});
    EXPECT_EQ(reply["value"]["ok"], false) << command;
    EXPECT_EQ(reply["value"]["id"], "Git.Git");
    EXPECT_TRUE(reply["value"]["message"].get<std::string>().starts_with(prefix)) << reply.dump();
  }
  // A Windows whose App Installer is missing: winget cannot start there, and the status says it is not
  // available yet, which the page guides the user to install.
  FakeWinget missing({});
  EXPECT_EQ(invoke("winget_status")["value"],
            shell::Json::parse(R"({"supported":true,"available":false,"version":null})"));
  EXPECT_EQ(missing.requests().size(), 1u);
}

// A winget that is slow to say its version holds a thread of the blocking pool, never the runtime's own
// threads, so the other software commands still start and answer.
TEST_F(WingetCommands, ASlowStatusNeverHoldsTheRuntime) {
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  int asked = 0;
  platform::Host fake = platform::host();
  fake.has_windows_package_manager = [] { return true; };
  // Only the --version run blocks: it counts itself, wakes the test, and waits for release. Every
  // other run answers at once with the English listing.
  fake.run = [&](const platform::RunRequest& request) -> Outcome {
    if (request.arguments.front() != "--version") return printed(fixture("list_en.txt"));
    std::unique_lock guard(lock);
    ++asked;
    changed.notify_all();
    changed.wait(guard, [&] { return release; });
    return printed("v1.6.3482\n");
  };
  // Declared after the lock, flag and counter the hook captures, so the host is put back before
  // those locals are destroyed.
  const platform::ScopedHost scoped(fake);

  constexpr int kHeld = 2;  // as many as the runtime has threads
  // Each CommandAnswer sits behind a unique_ptr so it keeps one address while the vector grows
  // after its responder has been handed out.
  std::vector<std::unique_ptr<testing::CommandAnswer>> statuses;
  for (int i = 0; i < kHeld; ++i) {
    statuses.push_back(std::make_unique<testing::CommandAnswer>());
    ui::registered_commands().invoke(
        shell::Invocation{"winget_status", shell::Json::object(), statuses.back()->responder("winget_status"), app});
  }
  {
    std::unique_lock guard(lock);
    // The wait's result is not checked. If both status runs have not started within five seconds,
    // the test goes on, and the listing below still has to answer.
    changed.wait_for(guard, 5s, [&] { return asked == kHeld; });
  }
  testing::CommandAnswer listed;
  ui::registered_commands().invoke(
      shell::Invocation{"winget_list_installed", shell::Json::object(), listed.responder("winget_list_installed"), app});
  // Bounded wait: if the listing were queued behind the held status runs, this would end after
  // five seconds instead of hanging.
  const auto answer = listed.wait(5s);
  {
    // Release is set before any check, so the held status runs finish and their threads are freed
    // even when the listing failed.
    const std::scoped_lock guard(lock);
    release = true;
  }
  changed.notify_all();
  // value("ok", false) counts a reply without an ok field as a failure, and the dump shows what
  // came back.
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  // Each held status, once released, reports the version the slow run printed.
  for (auto& status : statuses) EXPECT_EQ(status->wait()["value"]["version"], "v1.6.3482");
}

}  // namespace
}  // namespace quillfen::software

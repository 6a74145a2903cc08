/*
 * Tests the access-control layer in four areas. It checks path-rule matching, including `*`, `~`,
 * placeholders, letter case, separators and `.`/`..` resolution. It checks the read, write and
 * process checks, which read a policy file from the data folder, append JSON audit lines and start
 * cloud reports. It also checks how a heartbeat's acl section replaces the stored policy, and the
 * line-appending helper underneath the audit file. Tests that touch user folders install a host
 * whose known_folder returns fixed folders, so placeholders resolve the same on every machine. In
 * AclChecks, the report starter is swapped so reports queue until a test runs them, which lets a
 * test see a check's answer and audit line before any request is sent.
 */
#include "acl.h"

#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/hardware.h"
#include "platform/platform.h"
#include "support/files.h"
#include "support/cloud_login.h"
#include "support/log_capture.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"

namespace quillfen::acl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixed clock reading. The cloud host returns it as the time, so every expected audit line carries
// it in "at", and log_in's sample login runs from it for 30 days.
constexpr std::int64_t kNow = 1'800'000'000;
// These folders are what windows_folders reports. The pattern tables rely on Temp sitting inside
// Local, and on Roaming sitting beside Local.
constexpr const char* kProfile = R"(C:\Users\Bob)";
constexpr const char* kTemp = R"(C:\Users\Bob\AppData\Local\Temp)";
constexpr const char* kLocalAppData = R"(C:\Users\Bob\AppData\Local)";
constexpr const char* kRoamingAppData = R"(C:\Users\Bob\AppData\Roaming)";

using testing::read_file;
using testing::write_file;

// std::getline drops each '\n', so text that ends in a newline yields no empty last element, and
// empty text yields an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The user's folders as a Windows machine names them; the data folder wherever `local_app_data` says.
platform::Host windows_folders(std::function<std::expected<fs::path, std::string>()> local_app_data) {
  // Starts from the current host, so only known_folder changes and every other hook behaves as
  // before.
  auto host = platform::host();
  // The previous lookup is captured by value so that UserKeys can still be answered by it after
  // host.known_folder is overwritten.
  host.known_folder = [local_app_data, before = host.known_folder](
                          platform::KnownFolder folder) -> std::expected<fs::path, std::string> {
    switch (folder) {
      case platform::KnownFolder::LocalAppData: return local_app_data();
      case platform::KnownFolder::RoamingAppData: return fs::path(kRoamingAppData);
      case platform::KnownFolder::Profile: return fs::path(kProfile);
      case platform::KnownFolder::Temp: return fs::path(kTemp);
      case platform::KnownFolder::UserKeys: return before(folder);
    }
    // Reached only for a value outside the listed enumerators; it returns an error instead of
    // falling off the end of a value-returning lambda.
    return std::unexpected(std::string("no such folder here"));
  };
  return host;
}

// ---- matching ----

TEST(AclMatch, PatternTable) {
  // Kept alive for the whole test so every acl_match_rule call below resolves `~` to kProfile and
  // the placeholders to kTemp, kLocalAppData and kRoamingAppData.
  const platform::ScopedHost host(windows_folders([] { return fs::path(kLocalAppData); }));
  const struct {
    const char* pattern;
    const char* path;
    bool matches;
  } cases[] = {
      {"/home/*/.ssh", "/home/alice/.ssh/id_ed25519", true},
      {"/home/*/.ssh", "/home/alice/.sshkeys", false},
      {"/root/.ssh", "/ROOT/.SSH/known_hosts", true},
      {"*/.gnupg", R"(C:\Users\Bob\.gnupg\pubring.kbx)", true},
      {"*/.gnupg", R"(C:\Users\Bob\.gnupg-old)", false},
      // case, separators, the folder itself, a trailing separator
      {"C:/Users/*/Documents", R"(C:\Users\Bob\Documents\a.txt)", true},
      {"C:/Users/*/Documents", "c:/users/bob/documents/a.txt", true},
      {"C:/Users/*/Documents", R"(C:/Users\Bob/DOCUMENTS)", true},
      {"C:/Users/*/Documents", R"(C:\Users\Bob\Documents\)", true},
      {"C:/Users/*/Documents", R"(C:\Users\Bob\Backup\Documents\a.txt)", true},  // "*" spans folders
      {"C:/Users/*/Documents", R"(C:\Users\Bob\DocumentsOld\a.txt)", false},
      {"C:/Users/*/Documents", R"(D:\Users\Bob\Documents\a.txt)", false},
      {"C:/Users/*/Desktop", R"(C:\Users\Bob\Desktop\report.lnk)", true},
      {"C:/Users/*/Pictures", R"(C:\Users\Bob\Pictures)", true},
      {"C:/Users/*/Документы", R"(C:\Users\Bob\ДОКУМЕНТЫ\a.txt)", true},  // letter case beyond ASCII
      // the profile folder
      {"~/Documents", R"(C:\Users\Bob\Documents\a.txt)", true},
      {"~/Documents", R"(C:\Users\Alice\Documents\a.txt)", false},
      {"~/Desktop", R"(c:\users\bob\desktop)", true},
      {"~/Pictures", R"(C:\Users\Bob\Pictures\2024\x.jpg)", true},
      {"~", R"(C:\Users\Bob\notes.txt)", true},
      {"~", R"(C:\Users\Bobby\notes.txt)", false},
      // placeholders
      {"{temp}", R"(C:\Users\Bob\AppData\Local\Temp\x.tmp)", true},
      {"{temp}", R"(C:\Windows\Temp\x.tmp)", false},
      {"{app_data}", R"(C:\Users\Bob\AppData\Local\Browser\Cache\f_000001)", true},
      {"{app_data}", R"(C:\Users\Bob\AppData\Roaming\Tool\settings.ini)", true},
      {"{app_data}", R"(C:\Users\Bob\AppData\LocalLow\x)", false},
      // ".." and "." are resolved first: they can neither leave an allowed folder nor dodge a denied one
      {"{temp}", R"(C:\Users\Bob\AppData\Local\Temp\..\..\..\Documents\a.txt)", false},
      {"{temp}", R"(C:\Users\Bob\AppData\Local\Temp\..)", false},
      {"{temp}", R"(C:\Users\Bob\AppData\Local\Temp\..\Temp2\x)", false},
      {"{temp}", R"(C:\Users\Bob\AppData\Local\Temp\sub\..\.\x.tmp)", true},
      {"{app_data}", R"(C:\Users\Bob\AppData\Roaming\..\..\..\Alice\AppData\Roaming\x)", false},
      {"C:/Users/*/Documents", R"(C:\Users\Bob\AppData\Local\Temp\..\..\..\Documents\a.txt)", true},
      {"C:/Users/*/Documents", R"(C:\..\..\Users\Bob\Documents\a.txt)", true},
      {"C:/Users/*/Documents", R"(C:\Users\Bob\.\Documents\a.txt)", true},
      {"C:/Users/*/Documents", R"(C:\\Users\\Bob\\Documents\a.txt)", true},
      {"C:/Users/*/Documents", R"(C:\Users\Bob\Documents\..\Downloads\a.txt)", false},
  };
  // The streamed text names the pattern and path, so a failing row can be told apart from the
  // other rows.
  for (const auto& c : cases) {
    EXPECT_EQ(acl_match_rule(c.pattern, c.path), c.matches) << c.pattern << " vs " << c.path;
  }
}

// A rule whose text resolves to no folder at all names nothing, so it covers nothing; only a rule that
// names the root covers everything below it.
TEST(AclMatch, ARuleThatReducesToNothingMatchesNothing) {
  const platform::ScopedHost host(windows_folders([] { return fs::path(kLocalAppData); }));
  const char* paths[] = {"/etc/passwd", "/home/bob/.bashrc", R"(C:\Users\Bob\.bashrc)", "relative/file", "."};
  // Each of these collapses to no folder once `.` and `..` are resolved. For example, "a/b/../.."
  // pushes a, pushes b, then pops both, leaving nothing.
  for (const char* pattern : {"", ".", "./", "./.", "x/..", R"(.\)", "a/b/../..", "./x/../."}) {
    for (const char* path : paths) EXPECT_FALSE(acl_match_rule(pattern, path)) << '"' << pattern << "\" vs " << path;
  }
  // "/." and "/x/.." both resolve back to the root, so they behave like "/".
  for (const char* root : {"/", R"(\)", "/.", "/x/.."}) {
    EXPECT_TRUE(acl_match_rule(root, "/etc/passwd")) << root;
    EXPECT_TRUE(acl_match_rule(root, "/home/bob/.bashrc")) << root;
  }
}

TEST(AclMatch, UnresolvedPlaceholdersStayInPlaceAndMatchNoRealPath) {
  auto host = platform::host();
  // Every folder lookup fails, so `{temp}`, `{app_data}` and `~` cannot be replaced and stay in
  // the rule as literal text.
  host.known_folder = [](platform::KnownFolder) -> std::expected<fs::path, std::string> {
    return std::unexpected(std::string("not known"));
  };
  const platform::ScopedHost scoped(host);
  EXPECT_FALSE(acl_match_rule("{temp}", R"(C:\Users\Bob\AppData\Local\Temp\x.tmp)"));
  EXPECT_FALSE(acl_match_rule("{app_data}", R"(C:\Users\Bob\AppData\Roaming\x)"));
  EXPECT_FALSE(acl_match_rule("~/Documents", R"(C:\Users\Bob\Documents\a.txt)"));
  // The unreplaced `{temp}` still matches as literal text, and matching ignores case, so a path
  // that begins with "{TEMP}" falls under it.
  EXPECT_TRUE(acl_match_rule("{temp}", "{TEMP}/x"));
}

TEST(AclMatch, FirstMatchFollowsTheListOrder) {
  const platform::ScopedHost host(windows_folders([] { return fs::path(kLocalAppData); }));
  // The first pattern in list order that covers the path is returned, and a path that no default
  // rule covers (here on D:) gives nullopt.
  const auto patterns = default_deny_read_paths();
  EXPECT_EQ(acl_first_match(patterns, R"(C:\Users\Bob\Documents\a.txt)"), "C:/Users/*/Documents");
  EXPECT_EQ(acl_first_match(patterns, R"(C:\Users\Bob\Desktop)"), "C:/Users/*/Desktop");
  EXPECT_EQ(acl_first_match(patterns, R"(D:\Games\save.dat)"), std::nullopt);
}

// The folder name after a "Users" or "home" component, in any case, becomes "***", and backslashes
// become forward slashes. A missing or empty name after that component is left as it is.
TEST(AclMatch, UserNamesAreMasked) {
  const struct {
    const char* path;
    const char* masked;
  } cases[] = {
      {R"(C:\Users\Bob\Documents\a.txt)", "C:/Users/***/Documents/a.txt"},
      {"/home/alice/.ssh/id_ed25519", "/home/***/.ssh/id_ed25519"},
      {"/HOME/alice/x", "/HOME/***/x"},
      {R"(D:\Backup\USERS\carol)", "D:/Backup/USERS/***"},
      {"C:/Users/***/Desktop", "C:/Users/***/Desktop"},
      {"C:/Users//x", "C:/Users//x"},
      {"C:/Users", "C:/Users"},
      {"roguehelper.exe", "roguehelper.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_user_path(c.path), c.masked) << c.path;
}

// ---- checks, audit and reports ----

// Reports are held back until the test runs them.
class HeldReports {
 public:
  // replace_report_starter returns the starter it displaces. It is kept so the destructor can put
  // it back and so a test can wrap the real starter.
  HeldReports()
      : previous_(replace_report_starter([this](std::function<void()> report) {
          // Checks can run on several threads at once (see LinesFromManyThreadsNeverInterleave),
          // so pushes onto the queue are serialized.
          const std::scoped_lock guard(lock_);
          held_.push_back(std::move(report));
        })) {}
  ~HeldReports() { replace_report_starter(previous_); }

  std::size_t count() const {
    const std::scoped_lock guard(lock_);
    return held_.size();
  }
  // The queue is swapped out under the lock and run after the lock is released, so a report that
  // starts another report cannot deadlock on lock_.
  void run_all() {
    std::deque<std::function<void()>> reports;
    {
      const std::scoped_lock guard(lock_);
      reports.swap(held_);
    }
    for (auto& report : reports) report();
  }
  const ReportStarter& previous() const { return previous_; }

 private:
  // mutable so that the const count() can still lock it.
  mutable std::mutex lock_;
  std::deque<std::function<void()>> held_;
  ReportStarter previous_;
};

class AclChecks : public ::testing::Test {
 protected:
  // cloud_host_ and folders_ are declared after data and cloud, so they are built after them and
  // can read cloud.base_url() and data.base(). Local app data is pointed at the temp data folder,
  // so `{app_data}` covers files written there.
  AclChecks()
      : cloud_host_(cloud.base_url(), [] { return kNow; }),
        folders_(windows_folders([base = data.base()] { return base; })) {}

  // Checks pick up the stored policy at their next call (see AStoredPolicyIsUsedAtTheNextCheck),
  // so a test can change the policy midway through.
  void write_policy(std::string_view text) { write_file(data.data_folder() / kPolicyFile, text); }
  std::string audit_text() const { return read_file(data.data_folder() / kAuditFile); }
  std::vector<std::string> audit_lines() const { return lines_of(audit_text()); }

  // Reports need the stored login. Without one, sending fails with the not-logged-in warning. The
  // login is valid for 30 × 86400 = 2,592,000 seconds from kNow.
  void log_in() {
    ASSERT_TRUE(testing::store_login(testing::sample_login(kNow, kNow + 30 * 86400)));
    hardware::cache_fingerprint(hardware::HardwareFingerprint{.id = testing::kSampleHardwareId});
  }

  testing::TempDataFolder data;
  testing::StandInCloud cloud;
  testing::LogCapture log;
  HeldReports reports;

 private:
  testing::ScopedCloudHost cloud_host_;
  platform::ScopedHost folders_;
};

// Builds the exact audit text: `{{` and `}}` are fmt escapes for literal braces, with keys in a
// fixed order and no spaces. For example, ("write", kModuleDisk, "C:/Windows/x", 1,
// "not_in_allow") yields {"at":…,"event":{"action":"write",…,"rule":"not_in_allow"}}.
std::string expected_line(std::string_view action, std::string_view module, std::string_view path, std::uint32_t version,
                          std::string_view rule) {
  return fmt::format(R"({{"at":{},"event":{{"action":"{}","module":"{}","path":"{}","policy_version":{},"rule":"{}"}}}})",
                     kNow, action, module, path, version, rule);
}

TEST_F(AclChecks, DefaultPolicyGuardsPrivateFoldersAndAllowsWritesOnlyInTempAndAppData) {
  // This file lies under data.base(), which this fixture reports as Local app data, so the default
  // `{app_data}` allow rule covers the write.
  const std::string local_cache = (data.base() / "Browser" / "Cache" / "f_000001").string();
  // A denied write that is not under any deny rule is logged as "not_in_allow". The
  // Temp\..\..\..\Desktop row resolves to the Desktop folder and is denied by the Desktop rule,
  // yet its masked path keeps the original `..` text. The default policy is audited as version 1.
  const struct {
    bool write;
    std::string path;
    const char* rule;  // null: allowed
    const char* masked;
  } cases[] = {
      {true, R"(C:\Users\Bob\Documents\a.txt)", "C:/Users/*/Documents", "C:/Users/***/Documents/a.txt"},
      {true, "c:/users/bob/documents/a.txt", "C:/Users/*/Documents", "c:/users/***/documents/a.txt"},
      {true, R"(C:\Users\Bob\AppData\Local\Temp\x.tmp)", nullptr, nullptr},
      {true, local_cache, nullptr, nullptr},
      {true, R"(C:\Users\Bob\AppData\Roaming\Tool\old.log)", nullptr, nullptr},
      {true, R"(C:\Windows\Temp\x.tmp)", "not_in_allow", "C:/Windows/Temp/x.tmp"},
      {true, R"(C:\Users\Bob\AppData\Local\Temp\..\..\..\Desktop\a.lnk)", "C:/Users/*/Desktop",
       "C:/Users/***/AppData/Local/Temp/../../../Desktop/a.lnk"},
      {false, R"(C:\Users\Bob\Pictures)", "C:/Users/*/Pictures", "C:/Users/***/Pictures"},
      {false, R"(D:\Games)", nullptr, nullptr},
      {false, R"(C:\Users\Bob\AppData\Local\Temp)", nullptr, nullptr},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    // Only denials append an audit line and queue one report. Allowed paths leave no trace at all.
    const bool allowed = c.write ? acl_check_write(c.path, kModuleDisk) : acl_check_read(c.path, kModuleDisk);
    EXPECT_EQ(allowed, c.rule == nullptr) << c.path;
    if (c.rule != nullptr) expected.push_back(expected_line(c.write ? "write" : "read", kModuleDisk, c.masked, 1, c.rule));
  }
  EXPECT_EQ(audit_lines(), expected);
  EXPECT_EQ(reports.count(), expected.size());
  EXPECT_TRUE(log.contains(
      "WARN  quillfen_client::acl] [acl] 拦截 write: rule=C:/Users/*/Documents path=C:/Users/***/Documents/a.txt "
      "module=pc.repair.m3_disk（已跳过，留痕）"))
      << ::testing::PrintToString(log.lines());
  // Masking applies to the log as well as the audit, so the user name appears in no log line.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("Bob"), std::string::npos) << line;
}

TEST_F(AclChecks, ProcessNamesHitByContainedTextInAnyCase) {
  // The stored policy has version 4, so both audit lines carry 4. Matching is a case-insensitive
  // contained-text test, and the rule text quotes the entry as written in the policy.
  write_policy(R"({"version": 4, "deny_process_names": ["", "RogueHelper", "adpush"]})");
  EXPECT_FALSE(acl_check_process("ROGUEHELPER64.exe", kModuleMalware));
  EXPECT_TRUE(acl_check_process("notepad.exe", kModuleStartup));
  EXPECT_FALSE(acl_check_process("AdPushService", kModuleStartup));
  EXPECT_EQ(audit_lines(), (std::vector<std::string>{
                               expected_line("process", kModuleMalware, "ROGUEHELPER64.exe", 4, "deny_process_names:RogueHelper"),
                               expected_line("process", kModuleStartup, "AdPushService", 4, "deny_process_names:adpush"),
                           }));

  // A list whose only entry is empty denies nothing, so an empty entry never counts as contained
  // in every name.
  write_policy(R"({"deny_process_names": [""]})");
  EXPECT_TRUE(acl_check_process("anything.exe", kModuleStartup));
}

TEST_F(AclChecks, AuditOffStillWarnsButLeavesNoLineAndSendsNothing) {
  // With audit off, the denial is still answered and warned, but no audit file is created and no
  // report is queued.
  write_policy(R"({"audit": false})");
  EXPECT_FALSE(acl_check_write(R"(C:\Users\Bob\Documents\a.txt)", kModuleDisk));
  EXPECT_TRUE(log.contains("[acl] 拦截 write: rule=C:/Users/*/Documents"));
  EXPECT_FALSE(fs::exists(data.data_folder() / kAuditFile));
  EXPECT_EQ(reports.count(), 0u);
}

TEST_F(AclChecks, AStoredPolicyThatDoesNotDecodeGivesEveryDefault) {
  // Each text fails to decode in its own way. The cases are a wrong field type, a negative
  // version, a platform area that is not a list, a duplicated key, an array form with one element
  // too many, a cut-off document and empty text.
  const char* files[] = {
      R"({"version": 9, "audit": "no", "deny_process_names": ["x"]})",
      R"({"version": -1})",
      R"({"allow_write_paths": {"pc": "C:/"}})",
      R"({"version": 9, "version": 10})",
      "[9, [], {}, [], false, 1]",
      "{\"version\": ",
      "",
  };
  for (const char* text : files) {
    write_policy(text);
    EXPECT_EQ(load_acl_policy(), std::nullopt) << text;
    // The default policy is used instead of any part of the unusable file.
    EXPECT_EQ(current_acl_policy(), AclPolicy{}) << text;
  }
  write_policy(files[0]);
  EXPECT_TRUE(acl_check_process("x.exe", kModuleStartup));  // the unusable file's list does not apply
  // "audit" must be a boolean. Since this file does not decode, auditing stays on and the audit
  // line carries the default version 1.
  write_policy(R"({"audit": "no"})");
  EXPECT_FALSE(acl_check_write(R"(C:\Windows\x)", kModuleDisk));
  EXPECT_EQ(audit_lines(),
            (std::vector<std::string>{expected_line("write", kModuleDisk, "C:/Windows/x", 1, "not_in_allow")}));
}

TEST_F(AclChecks, AStoredPolicyIsUsedAtTheNextCheck) {
  // Unknown keys such as "future" are ignored. These lists replace the defaults rather than adding
  // to them, so Documents becomes readable and Temp becomes unwritable.
  write_policy(R"({"version": 2, "deny_read_paths": ["D:/Vault"], "allow_write_paths": {"pc": ["D:/Scratch"], "mac": ["/tmp"]}, "future": 1})");
  EXPECT_FALSE(acl_check_read(R"(d:\vault\keys.txt)", kModuleDisk));
  EXPECT_TRUE(acl_check_read(R"(C:\Users\Bob\Documents)", kModuleDisk));
  EXPECT_TRUE(acl_check_write(R"(D:\Scratch\tmp.bin)", kModuleDisk));
  EXPECT_FALSE(acl_check_write(R"(C:\Users\Bob\AppData\Local\Temp\x.tmp)", kModuleDisk));
  EXPECT_FALSE(acl_check_write("/tmp/x", kModuleDisk));  // only the "pc" area counts

  // Without a "pc" area no write is allowed, and with no "version" field the audit line shows 1.
  write_policy(R"({"allow_write_paths": {"mac": ["/tmp"]}})");
  EXPECT_FALSE(acl_check_write(R"(C:\Users\Bob\AppData\Local\Temp\x.tmp)", kModuleDisk));
  EXPECT_EQ(audit_lines().back(),
            expected_line("write", kModuleDisk, "C:/Users/***/AppData/Local/Temp/x.tmp", 1, "not_in_allow"));
}

TEST_F(AclChecks, ARuleThatReducesToNothingAllowsAndDeniesNothingAndTheAuditSaysSo) {
  // A "." rule resolves to nothing. As a deny rule it denies nothing, and as the only allow rule
  // it allows nothing, so every write is refused.
  write_policy(R"({"deny_read_paths": ["."], "allow_write_paths": {"pc": ["."]}})");
  EXPECT_TRUE(acl_check_read(R"(C:\Users\Bob\Documents\a.txt)", kModuleDisk));
  EXPECT_FALSE(acl_check_write("/etc/passwd", kModuleDisk));
  EXPECT_FALSE(acl_check_write(R"(C:\Users\Bob\.bashrc)", kModuleDisk));

  // Other allow rules still work beside empty ones. The audit for a refused write names the first
  // empty rule ("x/..") rather than "./".
  write_policy(R"({"allow_write_paths": {"pc": ["D:/Scratch", "x/..", "{temp}", "./"]}})");
  EXPECT_TRUE(acl_check_write(R"(C:\Users\Bob\AppData\Local\Temp\x.tmp)", kModuleDisk));
  EXPECT_FALSE(acl_check_write("/etc/passwd", kModuleDisk));

  // With no empty allow rule, the refusal is recorded as plain "not_in_allow".
  write_policy(R"({"allow_write_paths": {"pc": ["D:/Scratch"]}})");
  EXPECT_FALSE(acl_check_write("/etc/passwd", kModuleDisk));
  EXPECT_EQ(audit_lines(), (std::vector<std::string>{
                               expected_line("write", kModuleDisk, "/etc/passwd", 1, "empty_rule:."),
                               expected_line("write", kModuleDisk, "C:/Users/***/.bashrc", 1, "empty_rule:."),
                               expected_line("write", kModuleDisk, "/etc/passwd", 1, "empty_rule:x/.."),
                               expected_line("write", kModuleDisk, "/etc/passwd", 1, "not_in_allow"),
                           }));
}

TEST_F(AclChecks, TheCheckAnswersBeforeItsReportIsSent) {
  log_in();
  cloud.script("POST", std::string(kViolationsPath), {{.status = 200, .body = "{}"}});
  // HeldReports queues the report, so the answer and the audit line come back before any request
  // reaches the cloud.
  EXPECT_FALSE(acl_check_write(R"(C:\Users\Bob\Documents\a.txt)", kModuleDisk));
  EXPECT_TRUE(cloud.requests().empty());
  ASSERT_EQ(reports.count(), 1u);

  // The report body carries the events without the "at" field that the audit line has, and it is
  // authenticated with the device token from the stored login.
  reports.run_all();
  const auto sent = cloud.requests_to("POST", kViolationsPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + testing::kSampleDeviceToken);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].body,
            R"({"events":[{"action":"write","module":"pc.repair.m3_disk","path":"C:/Users/***/Documents/a.txt",)"
            R"("policy_version":1,"rule":"C:/Users/*/Documents"}]})");
  EXPECT_TRUE(log.contains("INFO  quillfen_client::acl] [acl] 拦截事件已上报云端"));
}

TEST_F(AclChecks, AFailedReportIsOnlyLoggedAndTheAuditLineStays) {
  const struct {
    const char* name;
    bool logged_in;
    int status;
    const char* warning;
  } cases[] = {
      {"no login", false, 200, "[acl] 拦截事件上报失败: 未登录，请先用手机号 + 验证码登录（不阻断，本地审计文件仍在）"},
      {"server error", true, 500, "[acl] 拦截事件上报返回 500 Internal Server Error（不阻断，本地审计文件仍在）"},
  };
  // Both cases run in one fixture: the first with no stored login, the second after log_in. The
  // server's error status is reported in the warning only.
  for (const auto& c : cases) {
    if (c.logged_in) log_in();
    cloud.script("POST", std::string(kViolationsPath), {{.status = c.status, .body = R"({"detail":"x"})"}});
    EXPECT_FALSE(acl_check_read(R"(C:\Users\Bob\Desktop)", kModuleDisk)) << c.name;
    // Running the queued report is what produces the warning. The denial itself was already
    // answered and audited.
    reports.run_all();
    EXPECT_TRUE(log.contains(c.warning)) << c.name << ::testing::PrintToString(log.lines());
    EXPECT_EQ(audit_lines().back(), expected_line("read", kModuleDisk, "C:/Users/***/Desktop", 1, "C:/Users/*/Desktop"))
        << c.name;
  }
  // The first case never reaches the cloud, so the single request recorded comes from the
  // server-error case.
  EXPECT_EQ(cloud.requests_to("POST", kViolationsPath).size(), 1u);  // none without a login
  EXPECT_FALSE(log.contains("已上报云端"));
}

TEST_F(AclChecks, EachReportRunsOnAThreadOfItsOwn) {
  log_in();
  cloud.script("POST", std::string(kViolationsPath), {{.status = 204, .body = ""}});
  auto finished = std::make_shared<std::promise<std::thread::id>>();
  // The default starter, told to say when its report is done.
  const ReportStarter wrapped = [finished, start = reports.previous()](std::function<void()> report) {
    start([finished, report = std::move(report)] {
      report();
      finished->set_value(std::this_thread::get_id());
    });
  };
  // The displaced held starter is put back at the end, so HeldReports' destructor still restores
  // the original afterwards.
  const ReportStarter held = replace_report_starter(wrapped);
  EXPECT_FALSE(acl_check_write(R"(C:\Windows\x)", kModuleDisk));
  auto done = finished->get_future();
  // The wait is bounded so that a report that never runs fails the test instead of hanging it.
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_NE(done.get(), std::this_thread::get_id());
  EXPECT_EQ(cloud.requests_to("POST", kViolationsPath).size(), 1u);
  replace_report_starter(held);
}

TEST_F(AclChecks, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // The 200 'x' characters make each line long, so lines written in pieces and mixed between
      // threads would fail to parse below. C:\Windows\Temp is outside the default allow rules, so
      // every call is denied and audited.
      const std::string path = fmt::format(R"(C:\Windows\Temp\{}-{})", t, std::string(200, 'x'));
      for (int i = 0; i < kEach; ++i) acl_check_write(path, kModuleDisk);
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = audit_lines();
  // 8 threads × 25 checks = 200 lines. Any lost or merged line changes this count.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  std::map<std::string, int> per_path;
  for (const auto& line : lines) {
    const auto value = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << line;
    ++per_path[value["event"]["path"].get<std::string>()];
  }
  // One entry per thread, each seen exactly 25 times, shows that no line was corrupted into
  // another path.
  EXPECT_EQ(per_path.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [path, count] : per_path) EXPECT_EQ(count, kEach) << path;
}

// ---- the policy from the heartbeat ----

class HeartbeatPolicy : public ::testing::Test {
 protected:
  fs::path policy_file() const { return data.data_folder() / kPolicyFile; }
  // A parse failure is recorded against the test, and an empty Value is returned so the heartbeat
  // call still receives an input.
  static json::Value section(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::Value{};
  }

  testing::TempDataFolder data;
  testing::LogCapture log;
};

TEST_F(HeartbeatPolicy, OnlyANewerVersionReplacesTheStoredPolicy) {
  // A stored file that does not decode counts as no policy, so even version 0 is accepted and the
  // log shows "None".
  write_file(policy_file(), "{ damaged");  // an unusable file counts as none: any version goes in
  apply_heartbeat_acl(section(R"({"version": 0})"));
  // The section lacks the lists, so they take AclPolicy's defaults. For those defaults the log
  // counts 9 deny_read entries.
  EXPECT_EQ(load_acl_policy(), AclPolicy{.version = 0});
  EXPECT_TRUE(log.contains(
      "INFO  quillfen_client::acl] [acl] 策略热更新: None → v0（deny_read=9 条，deny_process=0 条）"));

  apply_heartbeat_acl(section(R"({"version": 3, "deny_read_paths": ["D:/Vault"], "deny_process_names": ["a", "b"],
                                  "allow_write_paths": {"pc": ["{temp}"]}, "audit": false, "extra": [1]})"));
  EXPECT_TRUE(log.contains("[acl] 策略热更新: Some(0) → v3（deny_read=1 条，deny_process=2 条）"));
  // The section is stored re-serialized: two-space indentation, a fixed field order, and the
  // unknown "extra" key dropped.
  const std::string stored = read_file(policy_file());
  EXPECT_EQ(stored, R"({
  "version": 3,
  "deny_read_paths": [
    "D:/Vault"
  ],
  "allow_write_paths": {
    "pc": [
      "{temp}"
    ]
  },
  "deny_process_names": [
    "a",
    "b"
  ],
  "audit": false
})");

  const auto lines_before = log.lines().size();
  // A version equal to or lower than the stored one, or an array that cannot decode, leaves the
  // file byte for byte unchanged and adds no log line.
  for (const char* same_or_older : {R"({"version": 3})", R"({"version": 2, "audit": true})", "[1]"}) {
    apply_heartbeat_acl(section(same_or_older));
    EXPECT_EQ(read_file(policy_file()), stored) << same_or_older;
  }
  EXPECT_EQ(log.lines().size(), lines_before);

  // Array fields are read by position (version, then deny_read_paths), and the fields left out
  // take their defaults.
  apply_heartbeat_acl(section(R"([4, ["E:/x"]])"));  // the array form, the rest defaulted
  EXPECT_EQ(load_acl_policy(), (AclPolicy{.version = 4, .deny_read_paths = {"E:/x"}}));
}

TEST_F(HeartbeatPolicy, ASectionThatDoesNotDecodeKeepsTheStoredPolicy) {
  apply_heartbeat_acl(section(R"({"version": 5})"));
  const std::string stored = read_file(policy_file());
  const char* sections[] = {
      "null",
      R"("version 9")",
      "9",
      "true",
      R"({"version": 9, "audit": "yes"})",
      R"({"version": -9})",
      R"({"version": 4294967296})",
      R"({"version": 9, "version": 10})",
      R"({"version": 9, "allow_write_paths": {"pc": "C:/"}})",
      R"({"version": 9, "deny_read_paths": null})",
      R"([9, [], {}, [], true, "one too many"])",
  };
  // Each rejected section keeps the stored file and adds exactly one warning naming the decode
  // error.
  for (const char* text : sections) {
    const auto before = log.lines().size();
    apply_heartbeat_acl(section(text));
    EXPECT_EQ(read_file(policy_file()), stored) << text;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), before + 1) << text;
    EXPECT_NE(lines.back().find("WARN  quillfen_client::acl] [acl] 心跳 acl 段解析失败（沿用本地策略）: "),
              std::string::npos)
        << lines.back();
  }
  // The cloud's own JSON type is accepted as well, and a null is rejected with a type error.
  apply_heartbeat_acl(cloud::Json(nullptr));  // the heartbeat's own document form
  EXPECT_EQ(read_file(policy_file()), stored);
  EXPECT_TRUE(log.contains("解析失败（沿用本地策略）: invalid type: null, expected struct AclPolicy"));
}

TEST_F(HeartbeatPolicy, AFailedWriteIsWarnedAndChangesNothing) {
  write_file(data.base() / "occupied", "");
  auto host = platform::host();
  // Every folder, including the data folder, resolves beneath a regular file, so the data folder
  // cannot be created and the write fails.
  host.known_folder = [base = data.base()](platform::KnownFolder) -> std::expected<fs::path, std::string> {
    return base / "occupied";  // the data folder cannot be made below a file
  };
  const platform::ScopedHost scoped(host);
  apply_heartbeat_acl(section(R"({"version": 7})"));
  EXPECT_TRUE(log.contains("WARN  quillfen_client::acl] [acl] 策略写入失败（本地策略不变）: "));
  // Nothing was stored, so there is still no policy to load.
  EXPECT_EQ(load_acl_policy(), std::nullopt);
}

// ---- appending lines ----

TEST(AppendLine, LinesStandOnTheirOwnAndOnlyRegularFilesAreWritten) {
  testing::TempDataFolder data;
  const fs::path file = data.base() / "log.jsonl";
  // Every appended line ends in '\n', and a new file is created readable and writable by its owner
  // only.
  ASSERT_TRUE(platform::append_line(file, "{\"a\":1}"));
  ASSERT_TRUE(platform::append_line(file, "{\"b\":2}"));
  EXPECT_EQ(read_file(file), "{\"a\":1}\n{\"b\":2}\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The file now ends without a newline. The next append first starts a new line, so the cut
  // fragment stays alone and the new record is whole.
  write_file(file, "{\"cut\":");  // a line cut short
  ASSERT_TRUE(platform::append_line(file, "{\"c\":3}"));
  EXPECT_EQ(read_file(file), "{\"cut\":\n{\"c\":3}\n");

  const fs::path pipe = data.base() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto refused = platform::append_line(pipe, "x");  // returns at once: nobody reads the pipe
  ASSERT_FALSE(refused);
  // The error text names the reason for refusing the path.
  EXPECT_NE(refused.error().find("not a regular file"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace quillfen::acl

/*
 * Tests the browser-settings repair against a faked platform host. Known folders point into a
 * temporary data folder, and registry reads, writes and deletes go to an in-memory map and
 * recording vectors. scan_browser gathers each browser's recorded home page from the registry and
 * from its profile Preferences JSON, lists extensions and grades the result. treat_browser(true)
 * only describes the change; treat_browser(false) backs up the home-page text, deletes the
 * registry values and prints guidance. Fixture flags make the folder lookup or the backup write
 * fail, so those paths can be checked.
 */
#include "repair/m10_browser.h"

#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "platform/platform.h"
#include "support/files.h"
#include "support/temp_data_folder.h"

namespace quillfen::repair {
namespace {

namespace fs = std::filesystem;
using platform::RegistryRoot;
using platform::RegistryValue;
using platform::RegistryWriteFailure;

// Registry keys holding each browser's recorded home page, read under the value name homepage_url.
constexpr std::string_view kChromeKey = "Software\\Google\\Chrome\\BLBeacon";
constexpr std::string_view kEdgeKey = "Software\\Microsoft\\Edge\\BLBeacon";
// The closing guidance line every real run ends with; tests compare it verbatim.
constexpr std::string_view kLastLine = "建议：在浏览器设置中确认默认搜索引擎未被篡改；若仍被劫持，使用浏览器自带的“重置设置”功能";

// A profile's settings file as the browser writes it, cut down to the parts read here.
constexpr std::string_view kChromePreferences = R"({
  "browser": {"has_seen_welcome_page": true},
  "extensions": {
    "settings": {
      "ghbmnnjooekpmoecnnnilnnbdlolhkhi": {"location": 1, "manifest": {"name": "Google Docs Offline"}, "state": 1},
      "mhjfbmdgcfjbbpaeojofohoefgiehjai": {"location": 5, "manifest": {"name": "Chrome PDF Viewer"}},
      "neajdppkdcdipfabeoofebfddakdcjhd": {"location": 10, "name": "Google Network Speech"},
      "cjpalhdlnbpafiamejdnhcphjbkeiagm": {"location": 1, "name": "adBlock Plus - free ad blocker", "state": 1},
      "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa": {"location": 1, "name": "__MSG_appName__", "state": 0},
      "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb": {"location": 1, "name": "Notes"},
      "cccccccccccccccccccccccccccccccc": {"location": 1, "name": "Notes"}
    }
  },
  "homepage": "https://www.example.org/",
  "homepage_is_newtabpage": false,
  "session": {"restore_on_startup": 4, "startup_urls": ["https://news.example.com/", 7, ""]}
})";

// The second browser's home page sits beside homepage_is_newtabpage true, so the scan does not
// collect it even though it carries a marker; only its one enabled extension is listed.
constexpr std::string_view kEdgePreferences = R"({
  "extensions": {"settings": {"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb": {"location": 1, "name": "Notes", "state": 1}}},
  "homepage": "https://www.hao123.com/",
  "homepage_is_newtabpage": true
})";

class BrowserSettings : public ::testing::Test {
 protected:
  // The fixture sets all the hooks on a copy of the real host, then emplaces the fake last; it
  // stays in effect for the life of the fixture.
  BrowserSettings() {
    platform::Host fake = platform::host();
    // Both app-data folders map to one "profiles" directory, so the two browsers' files differ
    // only below it. With config_readable false, every lookup fails.
    fake.known_folder = [this](platform::KnownFolder folder) -> std::expected<fs::path, std::string> {
      if (!config_readable) return std::unexpected(std::string("no home folder"));
      if (folder == platform::KnownFolder::RoamingAppData || folder == platform::KnownFolder::LocalAppData) {
        return data_.base() / "profiles";
      }
      return std::unexpected(std::string("not in this test"));
    };
    // Entries are keyed "key|name", and only CurrentUser lookups can hit.
    fake.registry_read = [this](RegistryRoot root, std::string_view key,
                                std::string_view name) -> std::expected<RegistryValue, std::string> {
      const auto it = registry.find(std::string(key) + "|" + std::string(name));
      if (root != RegistryRoot::CurrentUser || it == registry.end()) return std::unexpected(std::string("not found"));
      return it->second;
    };
    // Ignores the root and records "key|name=value"; when write_failure is set, every write fails
    // and nothing is recorded.
    fake.registry_write_text = [this](RegistryRoot, std::string_view key, std::string_view name,
                                      std::string_view value) -> std::expected<void, RegistryWriteFailure> {
      if (write_failure) return std::unexpected(*write_failure);
      writes.push_back(std::string(key) + "|" + std::string(name) + "=" + std::string(value));
      return {};
    };
    // Records the key before checking, so a delete of a missing value still appears in deletes. A
    // miss fails with key_failed false and file-not-found text.
    fake.registry_delete_value = [this](RegistryRoot root, std::string_view key,
                                        std::string_view name) -> std::expected<void, RegistryWriteFailure> {
      deletes.push_back(std::string(key));
      if (root != RegistryRoot::CurrentUser || registry.erase(std::string(key) + "|" + std::string(name)) == 0) {
        return std::unexpected(RegistryWriteFailure{.key_failed = false, .text = "The system cannot find the file specified."});
      }
      return {};
    };
    scoped_.emplace(std::move(fake));
  }

  // Relies on the first file belonging to the first browser and the second to the other, as the
  // next test checks.
  void write_preferences(std::string_view chrome, std::string_view edge) {
    const auto files = browser_preference_files();
    testing::write_file(files.at(0).path, chrome);
    testing::write_file(files.at(1).path, edge);
  }

  testing::TempDataFolder data_;
  bool config_readable = true;
  std::map<std::string, RegistryValue> registry;
  std::optional<RegistryWriteFailure> write_failure;
  std::vector<std::string> writes;
  std::vector<std::string> deletes;
  // Held in an optional so it can be built after the hooks that capture this are in place.
  std::optional<platform::ScopedHost> scoped_;
};

TEST_F(BrowserSettings, PreferenceFilesAreOnePerBrowserAndNoneWithoutTheFolder) {
  const auto files = browser_preference_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].browser, "Chrome");
  EXPECT_EQ(files[1].browser, "Edge");
  EXPECT_NE(files[0].path, files[1].path);
  EXPECT_EQ(files[0].path.filename(), "Preferences");
  config_readable = false;
  // When the folder lookup fails, no file is listed at all, rather than a list with empty paths.
  EXPECT_TRUE(browser_preference_files().empty());
}

TEST_F(BrowserSettings, CollectsRecordedPagesAndListsExtensionsOutsideTheBrowsersOwn) {
  // The host name is mixed case to show it is stored as written.
  registry[std::string(kChromeKey) + "|homepage_url"] = std::string("http://www.DaoHang.example/?from=x");
  registry[std::string(kEdgeKey) + "|homepage_url"] = std::string("");  // an empty value is no page
  write_preferences(kChromePreferences, kEdgePreferences);

  // The home-page text joins, in order, the registry value, the profile home page and the string
  // start-up URLs. The number and empty entry are skipped, and the second browser contributes
  // nothing. Extensions: three of the first browser's entries are left out, the placeholder name
  // falls back to the id, state 0 is labelled disabled and a missing state enabled, the identical
  // "Notes" labels from one browser collapse to one, and the list is sorted bytewise, so upper
  // case comes first.
  const auto scan = scan_browser();
  EXPECT_EQ(scan.homepage,
            "Chrome: http://www.DaoHang.example/?from=x; Chrome: https://www.example.org/; "
            "Chrome 启动页: https://news.example.com/");
  EXPECT_EQ(scan.extensions, (std::vector<std::string>{"Notes（Chrome，启用中）", "Notes（Edge，启用中）",
                                                       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa（Chrome，已停用）",
                                                       "adBlock Plus - free ad blocker（Chrome，启用中）"}));
  // A marked home page together with a suspicious extension grades high. The findings list the
  // joined home-page text first, then each suspicious extension.
  EXPECT_EQ(scan.scan.severity, "high");
  EXPECT_TRUE(scan.scan.detected);
  EXPECT_EQ(scan.scan.findings, (std::vector<std::string>{fmt::format("当前首页：{}", scan.homepage),
                                                          "发现可疑扩展：adBlock Plus - free ad blocker（Chrome，启用中）"}));
}

TEST_F(BrowserSettings, GradesByExtensionsWhenNoPageIsHijacked) {
  write_preferences(R"({"homepage": "https://www.example.org/", "session": {"startup_urls": []},
                       "extensions": {"settings": {"dddddddddddddddddddddddddddddddd": {"name": "Notes"},
                                                   "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee": {"name": "Reader", "state": 0}}}})",
                    "{ not json");
  auto scan = scan_browser();
  // With nothing collected, the home page reads as kSearchStartPage, and the unparseable second
  // file is skipped without a finding.
  EXPECT_EQ(scan.homepage, kSearchStartPage);  // a home page without homepage_is_newtabpage is not collected
  // Unrecognised extensions with no marker grade low but still count as detected.
  EXPECT_EQ(scan.scan.severity, "low");
  EXPECT_TRUE(scan.scan.detected);
  EXPECT_EQ(scan.scan.findings, std::vector<std::string>{"发现 2 个非白名单扩展，请确认是否为本人安装"});

  write_preferences(R"({"extensions": {"settings": {"ffffffffffffffffffffffffffffffff": {"name": "Video Downloader Pro"}}}})", "[]");
  scan = scan_browser();
  // One suspicious extension with a normal home page grades medium.
  EXPECT_EQ(scan.scan.severity, "medium");
  EXPECT_EQ(scan.scan.findings, std::vector<std::string>{"发现可疑扩展：Video Downloader Pro（Chrome，启用中）"});

  write_preferences("{}", "{}");
  scan = scan_browser();
  EXPECT_EQ(scan.scan.severity, "low");
  // Empty profiles give low, not detected and no findings.
  EXPECT_FALSE(scan.scan.detected);
  EXPECT_TRUE(scan.scan.findings.empty());
}

TEST(BrowserMarkers, IgnoreCase) {
  // Markers match case-insensitively anywhere in the text, with or without a scheme.
  for (const char* page : {"Chrome: https://www.HAO123.com/", "Edge 启动页: http://UC123.example", "x: 2345.COM/?a"}) {
    EXPECT_TRUE(is_hijacked_homepage(page)) << page;
  }
  EXPECT_FALSE(is_hijacked_homepage("Chrome: https://www.example.org/"));
  EXPECT_TRUE(is_suspicious_extension("SEARCH hijacker helper（Edge，启用中）"));
  EXPECT_FALSE(is_suspicious_extension("Notes（Edge，启用中）"));
}

TEST_F(BrowserSettings, ADryRunDescribesAndChangesNothing) {
  registry[std::string(kChromeKey) + "|homepage_url"] = std::string("https://www.2345.com/");
  write_preferences(kChromePreferences, kEdgePreferences);
  EXPECT_EQ(treat_browser(true).lines,
            (std::vector<std::string>{
                "试装：将恢复被劫持的首页（当前为 Chrome: https://www.2345.com/; Chrome: https://www.example.org/; "
                "Chrome 启动页: https://news.example.com/），原值先备份、可还原",
                "试装：发现 1 个可疑扩展（自动卸载风险高，将给出手动移除指引）"}));
  // A dry run only returns lines; nothing is written or deleted.
  EXPECT_TRUE(writes.empty());
  EXPECT_TRUE(deletes.empty());

  // Clearing the map removes the recorded page, so the home page counts as normal.
  registry.clear();
  write_preferences(R"({"extensions": {"settings": {"dddddddddddddddddddddddddddddddd": {"name": "Notes"}}}})", "{}");
  EXPECT_EQ(treat_browser(true).lines,
            (std::vector<std::string>{"首页正常，无需改动", "试装：1 个非白名单扩展仅列出请人工确认，不做改动"}));
  write_preferences("{}", "{}");
  EXPECT_EQ(treat_browser(true).lines, (std::vector<std::string>{"首页正常，无需改动", "未发现可疑扩展"}));
}

TEST_F(BrowserSettings, ARealRunBacksUpThenRemovesTheRecordedHomePage) {
  // Only a start-up page carries a marker; the registry value goes all the same, the profile stays.
  registry[std::string(kChromeKey) + "|homepage_url"] = std::string("https://www.example.org/");
  // Kept so the profile can be compared byte for byte after the run.
  const std::string chrome = R"({"session": {"startup_urls": ["https://www.shusheng.example/"]}})";
  write_preferences(chrome, "{}");
  const auto output = treat_browser(false);
  const std::string homepage = "Chrome: https://www.example.org/; Chrome 启动页: https://www.shusheng.example/";
  // The backup holds the whole joined home-page text under a fixed key and is written before any
  // delete.
  EXPECT_EQ(writes, std::vector<std::string>{"Software\\Quillfen\\Backup\\Browser|homepage_url_backup=" + homepage});
  // Deletes are tried for both browsers' keys in order, including the second, which has no value.
  EXPECT_EQ(deletes, (std::vector<std::string>{std::string(kChromeKey), std::string(kEdgeKey)}));
  EXPECT_FALSE(registry.contains(std::string(kChromeKey) + "|homepage_url"));
  EXPECT_EQ(output.lines,
            (std::vector<std::string>{
                fmt::format("已恢复被劫持的首页 {}（原值已备份到注册表 Quillfen\\Backup\\Browser，重启浏览器后生效）", homepage),
                std::string(kLastLine)}));
  EXPECT_EQ(output.outcome, ChangeOutcome::Changed);
  // The profile file is left exactly as written.
  EXPECT_EQ(testing::read_file(browser_preference_files()[0].path), chrome);
}

TEST_F(BrowserSettings, RestoredIsSaidOnlyWhenAValueWasRemoved) {
  // The marked page exists only in the profile, so the backup is written but both registry deletes
  // miss. The output then says it could not restore, and the outcome is AllFailed.
  write_preferences(R"({"homepage": "https://hao123.com/", "homepage_is_newtabpage": false})", "{}");
  const auto output = treat_browser(false);
  EXPECT_EQ(writes.size(), 1u);
  EXPECT_EQ(deletes.size(), 2u);
  ASSERT_EQ(output.lines.size(), 2u);
  EXPECT_EQ(output.lines[0].find("已恢复"), std::string::npos);
  EXPECT_TRUE(output.lines[0].starts_with("未能恢复首页 Chrome: https://hao123.com/")) << output.lines[0];
  EXPECT_EQ(output.outcome, ChangeOutcome::AllFailed);
}

TEST_F(BrowserSettings, AFailedBackupRemovesNothing) {
  registry[std::string(kEdgeKey) + "|homepage_url"] = std::string("https://www.hao123.com/");
  write_preferences("{}", R"({"extensions": {"settings": {"dddddddddddddddddddddddddddddddd": {"name": "Notes", "state": 0}}}})");
  // key_failed selects which of the two failure messages is printed. In both cases no delete is
  // tried and the registry value stays.
  for (const bool key_failed : {true, false}) {
    const std::string text = key_failed ? "no registry on this platform" : "Access is denied.";
    const std::string line = key_failed ? "首页恢复失败：创建备份键失败：no registry on this platform（已跳过，未造成不可逆改动）"
                                        : "首页恢复失败：写入备份失败：Access is denied.（已跳过，未造成不可逆改动）";
    write_failure = RegistryWriteFailure{.key_failed = key_failed, .text = text};
    const auto output = treat_browser(false);
    EXPECT_TRUE(deletes.empty());
    EXPECT_TRUE(registry.contains(std::string(kEdgeKey) + "|homepage_url"));
    // Without a suspicious extension, each unrecognised extension is listed on its own indented
    // line under a header asking the user to check it.
    EXPECT_EQ(output.lines, (std::vector<std::string>{
                                line, "以下扩展不在安全白名单内，请自行确认是否为本人安装（浏览器菜单 → 扩展管理可查看详情）：",
                                "  · Notes（Edge，已停用）", std::string(kLastLine)}));
  }
}

TEST_F(BrowserSettings, ANormalHomePageIsLeftAloneAndSuspiciousExtensionsGetGuidance) {
  write_preferences(R"({"extensions": {"settings": {"dddddddddddddddddddddddddddddddd": {"name": "2345 Helper"},
                                                    "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee": {"name": "Notes"}}}})", "{}");
  // With a normal home page nothing is backed up. A suspicious extension gets only manual-removal
  // guidance, and the unrecognised "Notes" is not listed separately.
  EXPECT_EQ(treat_browser(false).lines,
            (std::vector<std::string>{
                "首页正常，未做改动",
                "发现 1 个可疑扩展：直接删扩展文件可能损坏浏览器配置，请手动移除——浏览器菜单 → 扩展/插件管理 → 移除不认识的扩展",
                std::string(kLastLine)}));
  EXPECT_TRUE(writes.empty());
  EXPECT_TRUE(deletes.empty());
}

}  // namespace
}  // namespace quillfen::repair

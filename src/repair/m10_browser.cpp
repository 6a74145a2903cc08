#include "repair/m10_browser.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "log.h"
#include "platform/platform.h"

namespace quillfen::repair {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxPreferencesBytes = 64 * 1024 * 1024;

constexpr std::array<std::string_view, 5> kHijackWords = {"shusheng", "daohang", "qqbrowser", "uc123", "speedtest"};
constexpr std::array<std::string_view, 6> kSuspiciousNames = {"AdBlock", "Video Downloader", "Search Hijacker",
                                                              "hao123",  "2345",             "shusheng"};
// Extensions the browsers bring along themselves, never listed.
constexpr std::array<std::string_view, 10> kBuiltInExtensions = {
    "ghbmnnjooekpmoecnnnilnnbdlolhkhi", "nckgahadagoaajjgafhacjanaoiihapd", "pkedcjkdefgpdelpbcmbmeomcjbeemfm",
    "aohghmighlieiainnegkcijnfilokake", "apdfllckaahabafndbhieahigkjlhalf", "aapocclcgogkmnckokdopfmhonfmgoek",
    "felcaaldnbdncclmgdcncolpebgiejap", "blpcfgokakmgnkcojhhkbfbldkacnbeo", "pjkljhegncpnkpknbcohdijeoejaedia",
    "jmjflgjpcpepeafmmgdpfkogkcpcpiha"};
// Component and external-component installs: parts of the browser, not the user's extensions.
constexpr std::array<double, 2> kBrowserOwnLocations = {5, 10};

struct ProfileLocation {
  platform::KnownFolder base;
  std::string_view relative;
};

#ifdef _WIN32
constexpr std::array<ProfileLocation, 2> kProfiles = {{
    {platform::KnownFolder::LocalAppData, "Google/Chrome/User Data/Default/Preferences"},
    {platform::KnownFolder::LocalAppData, "Microsoft/Edge/User Data/Default/Preferences"},
}};
#else
// The browsers keep their profiles in the user's configuration folder here.
constexpr std::array<ProfileLocation, 2> kProfiles = {{
    {platform::KnownFolder::RoamingAppData, "google-chrome/Default/Preferences"},
    {platform::KnownFolder::RoamingAppData, "microsoft-edge/Default/Preferences"},
}};
#endif

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

bool contains_any(std::string_view text, auto const& words) {
  const std::string haystack = lower(text);
  return std::ranges::any_of(words, [&](std::string_view word) { return haystack.find(lower(word)) != std::string::npos; });
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kBlank) - first + 1));
}

bool is_number(const nlohmann::json& value, double number) { return value.is_number() && value.get<double>() == number; }

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The home page the browser recorded in the registry; none when there is none or it is empty.
std::optional<std::string> registry_homepage(const BrowserInfo& browser) {
  const auto value = platform::host().registry_read(platform::RegistryRoot::CurrentUser, browser.beacon_key, kHomepageValue);
  if (!value) return std::nullopt;
  const auto* text = std::get_if<std::string>(&*value);
  if (!text) return std::nullopt;
  std::string page = trimmed(*text);
  if (page.empty()) return std::nullopt;
  return page;
}

std::optional<nlohmann::json> read_preferences(const fs::path& path) {
  const auto content = platform::read_regular_file(path, kMaxPreferencesBytes);
  if (!content || !*content) return std::nullopt;
  auto document = nlohmann::json::parse(**content, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  return document;
}

void collect_pages(const std::string& browser, const nlohmann::json& preferences, std::vector<std::string>& pages) {
  const auto* homepage = member(preferences, "homepage");
  const auto* new_tab = member(preferences, "homepage_is_newtabpage");
  if (homepage && homepage->is_string() && !homepage->get_ref<const std::string&>().empty() && new_tab &&
      new_tab->is_boolean() && !new_tab->get<bool>()) {
    pages.push_back(fmt::format("{}: {}", browser, homepage->get_ref<const std::string&>()));
  }
  const auto* session = member(preferences, "session");
  const auto* startup = session ? member(*session, "startup_urls") : nullptr;
  if (!startup || !startup->is_array()) return;
  for (const auto& url : *startup) {
    if (url.is_string() && !url.get_ref<const std::string&>().empty()) {
      pages.push_back(fmt::format("{} 启动页: {}", browser, url.get_ref<const std::string&>()));
    }
  }
}

void collect_extensions(const std::string& browser, const nlohmann::json& preferences, std::vector<std::string>& out) {
  const auto* extensions = member(preferences, "extensions");
  const auto* settings = extensions ? member(*extensions, "settings") : nullptr;
  if (!settings || !settings->is_object()) return;
  for (const auto& [id, record] : settings->items()) {
    if (std::ranges::find(kBuiltInExtensions, id) != kBuiltInExtensions.end()) continue;
    const auto* location = member(record, "location");
    if (location && std::ranges::any_of(kBrowserOwnLocations, [&](double own) { return is_number(*location, own); })) {
      continue;
    }
    const auto* state = member(record, "state");
    const std::string_view state_text = state && is_number(*state, 0) ? "已停用" : "启用中";
    const auto* name = member(record, "name");
    std::string display = id;
    if (name && name->is_string() && !name->get_ref<const std::string&>().empty() &&
        !name->get_ref<const std::string&>().starts_with("__MSG_")) {
      display = name->get<std::string>();
    }
    out.push_back(fmt::format("{}（{}，{}）", display, browser, state_text));
  }
}

std::vector<std::string> suspicious_of(const std::vector<std::string>& extensions) {
  std::vector<std::string> out;
  std::ranges::copy_if(extensions, std::back_inserter(out), is_suspicious_extension);
  return out;
}

}  // namespace

std::vector<PreferenceFile> browser_preference_files() {
  std::vector<PreferenceFile> files;
  for (std::size_t i = 0; i < kBrowsers.size(); ++i) {
    const auto base = platform::host().known_folder(kProfiles[i].base);
    if (!base) return {};
    files.push_back(PreferenceFile{.browser = std::string(kBrowsers[i].name), .path = *base / fs::path(kProfiles[i].relative)});
  }
  return files;
}

bool is_hijacked_homepage(std::string_view homepage) {
  return contains_any(homepage, kPortalDomains) || contains_any(homepage, kHijackWords);
}

bool is_suspicious_extension(std::string_view extension_text) { return contains_any(extension_text, kSuspiciousNames); }

BrowserScan scan_browser() {
  BrowserScan result;
  std::vector<std::string> pages;
  for (const auto& browser : kBrowsers) {
    if (auto page = registry_homepage(browser)) pages.push_back(fmt::format("{}: {}", browser.name, *page));
  }
  std::vector<std::pair<std::string, nlohmann::json>> profiles;
  for (const auto& file : browser_preference_files()) {
    if (auto preferences = read_preferences(file.path)) profiles.emplace_back(file.browser, std::move(*preferences));
  }
  for (const auto& [browser, preferences] : profiles) collect_pages(browser, preferences, pages);
  result.homepage = pages.empty() ? std::string(kSearchStartPage) : fmt::format("{}", fmt::join(pages, "; "));

  for (const auto& [browser, preferences] : profiles) collect_extensions(browser, preferences, result.extensions);
  std::ranges::sort(result.extensions);
  result.extensions.erase(std::unique(result.extensions.begin(), result.extensions.end()), result.extensions.end());

  const auto suspicious = suspicious_of(result.extensions);
  ModuleScan& scan = result.scan;
  if (is_hijacked_homepage(result.homepage)) {
    scan.severity = "high";
    scan.detected = true;
    scan.findings.push_back(fmt::format("当前首页：{}", result.homepage));
  } else {
    scan.severity = suspicious.empty() ? "low" : "medium";
    scan.detected = !result.extensions.empty();
  }
  if (!suspicious.empty()) {
    scan.findings.push_back(fmt::format("发现可疑扩展：{}", fmt::join(suspicious, "、")));
  } else if (!result.extensions.empty()) {
    scan.findings.push_back(fmt::format("发现 {} 个非白名单扩展，请确认是否为本人安装", result.extensions.size()));
  }
  return result;
}

TreatmentOutput treat_browser(bool dry_run) {
  const BrowserScan scan = scan_browser();
  const bool hijacked = is_hijacked_homepage(scan.homepage);
  const std::size_t suspicious = suspicious_of(scan.extensions).size();
  const std::size_t listed = scan.extensions.size();
  TreatmentOutput output;
  auto& lines = output.lines;

  if (dry_run) {
    lines.push_back(hijacked ? fmt::format("试装：将恢复被劫持的首页（当前为 {}），原值先备份、可还原", scan.homepage)
                             : std::string("首页正常，无需改动"));
    if (suspicious > 0) {
      lines.push_back(fmt::format("试装：发现 {} 个可疑扩展（自动卸载风险高，将给出手动移除指引）", suspicious));
    } else if (listed > 0) {
      lines.push_back(fmt::format("试装：{} 个非白名单扩展仅列出请人工确认，不做改动", listed));
    } else {
      lines.emplace_back("未发现可疑扩展");
    }
    return output;
  }

  if (!hijacked) {
    lines.emplace_back("首页正常，未做改动");
  } else {
    const auto backup = platform::host().registry_write_text(platform::RegistryRoot::CurrentUser, kBrowserBackupKey,
                                                             kHomepageBackupValue, scan.homepage);
    if (!backup) {
      const std::string reason = backup.error().key_failed ? fmt::format("创建备份键失败：{}", backup.error().text)
                                                           : fmt::format("写入备份失败：{}", backup.error().text);
      lines.push_back(fmt::format("首页恢复失败：{}（已跳过，未造成不可逆改动）", reason));
      output.outcome = ChangeOutcome::AllFailed;
    } else {
      std::size_t removed = 0;
      for (const auto& browser : kBrowsers) {
        if (platform::host().registry_delete_value(platform::RegistryRoot::CurrentUser, browser.beacon_key, kHomepageValue)) {
          ++removed;
          log::info(kBrowserTarget, "[m10_browser] removed the {} home page value", browser.name);
        }
      }
      if (removed > 0) {
        lines.push_back(fmt::format(
            "已恢复被劫持的首页 {}（原值已备份到注册表 Quillfen\\Backup\\Browser，重启浏览器后生效）", scan.homepage));
        output.outcome = ChangeOutcome::Changed;
      } else {
        // The page may live only in the profile settings, which are never changed here.
        lines.push_back(fmt::format(
            "未能恢复首页 {}：注册表中没有可移除的首页值（原值已备份到注册表 Quillfen\\Backup\\Browser），请在浏览器设置中手动改回首页和启动页",
            scan.homepage));
        output.outcome = ChangeOutcome::AllFailed;
      }
    }
  }

  if (suspicious > 0) {
    lines.push_back(fmt::format(
        "发现 {} 个可疑扩展：直接删扩展文件可能损坏浏览器配置，请手动移除——浏览器菜单 → 扩展/插件管理 → 移除不认识的扩展",
        suspicious));
  } else if (listed > 0) {
    lines.emplace_back("以下扩展不在安全白名单内，请自行确认是否为本人安装（浏览器菜单 → 扩展管理可查看详情）：");
    for (const auto& extension : scan.extensions) lines.push_back(fmt::format("  · {}", extension));
  }
  lines.emplace_back("建议：在浏览器设置中确认默认搜索引擎未被篡改；若仍被劫持，使用浏览器自带的“重置设置”功能");
  return output;
}

RepairModule browser_module() {
  return RepairModule{.scan = [] { return ScanReport{.scan = scan_browser().scan, .startup_items = 0, .every_source_read = false}; },
                      .treat = treat_browser};
}

}  // namespace quillfen::repair

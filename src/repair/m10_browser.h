#pragma once

// Cause 10: the home and start-up pages of Chrome and Edge and the extensions of their default profiles,
// graded against known navigation portals and adware names; the treatment backs up the recorded home page
// and removes the home-page values the browsers keep in the registry. Extensions are only listed.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "repair/catalogue.h"

namespace quillfen::repair {

inline constexpr std::string_view kBrowserTarget = "quillfen_client::m10_browser";
inline constexpr std::string_view kHomepageValue = "homepage_url";
inline constexpr std::string_view kBrowserBackupKey = "Software\\Quillfen\\Backup\\Browser";
inline constexpr std::string_view kHomepageBackupValue = "homepage_url_backup";

// Navigation portals whose appearance in a home page marks a hijack.
inline constexpr std::array<std::string_view, 4> kPortalDomains = {"hao123.com", "2345.com", "duba.com", "114la.com"};
// What the scan reports as the home page when no browser records one.
inline constexpr std::string_view kSearchStartPage = "https://www.bing.com/";

struct BrowserInfo {
  std::string_view name;
  std::string_view beacon_key;  // below HKCU
};

inline constexpr std::array<BrowserInfo, 2> kBrowsers = {{
    {"Chrome", "Software\\Google\\Chrome\\BLBeacon"},
    {"Edge", "Software\\Microsoft\\Edge\\BLBeacon"},
}};

struct BrowserScan {
  ModuleScan scan;
  std::string homepage;                 // every page found, joined with "; "
  std::vector<std::string> extensions;  // "{name}（{browser}，{state}）", sorted, each once
};

struct PreferenceFile {
  std::string browser;
  std::filesystem::path path;
};

// Each browser's profile settings file; empty when the folder they live in cannot be resolved.
std::vector<PreferenceFile> browser_preference_files();

bool is_hijacked_homepage(std::string_view homepage);
bool is_suspicious_extension(std::string_view extension_text);

BrowserScan scan_browser();

TreatmentOutput treat_browser(bool dry_run);

RepairModule browser_module();

}  // namespace quillfen::repair

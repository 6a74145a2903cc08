#pragma once

// The malware patrol: the guardian's look for rogue software between checkups. It scans, compares the
// installed programs with the suspicious keywords, reports the hits, uninstalls the worst ones when the
// cloud's policy allows it (a few per round at most), refreshes the malware entry of the last checkup and
// warns the interface when severe rogue software is present.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "repair/m4_malware.h"

namespace quillfen::shell {
class AppHandle;
}

namespace quillfen::guardian {

inline constexpr std::string_view kSevereHitEvent = "m4-severe-hit";
inline constexpr std::string_view kMalwareModuleKey = "m4_malware";

struct M4SevereHit {
  std::vector<std::string> names;
  bool auto_treated = false;
  std::vector<std::string> treated;  // the treatment lines, without prefix
};

constexpr auto json_record(const M4SevereHit*) {
  using M = M4SevereHit;
  return json::record<M>("M4SevereHit", json::required("names", &M::names),
                         json::required("auto_treated", &M::auto_treated), json::required("treated", &M::treated));
}

// The modules the patrol calls.
struct PatrolHooks {
  std::function<repair::MalwareScan()> scan = repair::scan_malware;
  repair::SoftwareAccess software;
  std::function<std::expected<void, std::string>(const M4SevereHit& hit)> announce_severe;
};

PatrolHooks default_patrol_hooks(const shell::AppHandle& app);

// One patrol; its lines for the guardian's history. Never fails.
std::vector<std::string> m4_patrol(const PatrolHooks& hooks);
std::vector<std::string> m4_patrol(const shell::AppHandle& app);

}  // namespace quillfen::guardian

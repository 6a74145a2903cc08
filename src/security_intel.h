#pragma once

// The keyword lists that recognise rogue software by name: built into the program and extended by the
// cloud's copy in security_intel.json, which a background thread refreshes once a day.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace quillfen::security_intel {

inline constexpr std::string_view kTarget = "quillfen_client::security_intel";
inline constexpr std::string_view kCacheFile = "security_intel.json";
inline constexpr std::string_view kIntelPath = "/api/home/security-intel";
inline constexpr const char* kRefreshVariable = "ZORVAN_INTEL_REFRESH_SEC";
inline constexpr std::uint64_t kDefaultRefreshSecs = 86400;
// A larger setting is held here: a pause beyond it would not fit the clock's arithmetic.
inline constexpr std::uint64_t kMaxRefreshSecs = 365ULL * 86400;
// A keyword from the cloud shorter than this (in characters, after trimming) would match far too much.
inline constexpr std::size_t kMinCloudKeywordChars = 3;
inline constexpr std::uint32_t kMaxSamplePct = 100;

// The cloud's lists as last accepted: the whole content of security_intel.json.
struct IntelCache {
  std::int64_t version = 0;
  std::vector<std::string> suspicious_keywords;
  std::vector<std::string> auto_uninstall_keywords;
  bool auto_treat_severe = false;
  std::optional<std::uint32_t> reputation_sample_pct;  // 0 to 100 when set
  std::uint64_t fetched_at = 0;

  bool operator==(const IntelCache&) const = default;
};

constexpr auto json_record(const IntelCache*) {
  using R = IntelCache;
  return json::record<R>("IntelCache", json::defaulted("version", &R::version),
                         json::defaulted("suspicious_keywords", &R::suspicious_keywords),
                         json::defaulted("auto_uninstall_keywords", &R::auto_uninstall_keywords),
                         json::defaulted("auto_treat_severe", &R::auto_treat_severe),
                         json::optional("reputation_sample_pct", &R::reputation_sample_pct),
                         json::defaulted("fetched_at", &R::fetched_at));
}

std::span<const std::string_view> builtin_suspicious_keywords();
std::span<const std::string_view> builtin_auto_uninstall_keywords();

// Whether a keyword from the cloud may be used: at least kMinCloudKeywordChars characters once trimmed,
// and more than blanks and punctuation.
bool usable_cloud_keyword(std::string_view keyword);

// The built-in keywords, then the cached ones, trimmed; a cached keyword that is not usable is left out, and any
// keyword is left out when it is empty or already taken (compared lower-cased). Letter case is kept.
std::vector<std::string> merge_keywords(std::span<const std::string_view> builtin, const std::vector<std::string>& cached);

// The lists in force, the cache file read afresh at every call.
std::vector<std::string> suspicious_keywords();
std::vector<std::string> auto_uninstall_keywords();

// Case-insensitive containment; keywords are tried in list order.
bool matches_any_keyword(std::string_view text, const std::vector<std::string>& keywords);
// The first keyword, in list order and as stored, whose lower-cased form occurs in the lower-cased text.
std::optional<std::string> find_matching_keyword(std::string_view text, const std::vector<std::string>& keywords);
bool is_suspicious_software(std::string_view text);
bool is_auto_uninstall_match(std::string_view text);

// The data folder's security_intel.json; none when the data folder can't be resolved.
std::optional<std::filesystem::path> intel_cache_path();
// The stored copy, its unusable keywords dropped; none when the file is missing, unreadable or not of
// this shape.
std::optional<IntelCache> load_intel_cache();
std::expected<void, std::string> save_intel_cache(const IntelCache& cache);

// The cloud's answer read key by key; a key of the wrong type gives that key's default.
IntelCache read_intel_answer(const json::Any& answer);

// ZORVAN_INTEL_REFRESH_SEC as whole seconds (`platform::parse_interval`), held at kMaxRefreshSecs; 86400 when
// unset or not an interval.
std::uint64_t refresh_secs();

// One request to the cloud and, when its version is newer than the stored one, the new copy stored.
void refresh_once(std::string_view hardware_id);

// The refresh thread: asks at once, then every refresh_secs(); never returns.
[[noreturn]] void refresh_security_intel(std::string hardware_id);

}  // namespace quillfen::security_intel

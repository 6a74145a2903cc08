/*
 * Builds the keyword lists that recognise rogue software by name and keeps the cloud's extension
 * of them on disk. Each list in force is a built-in array followed by the usable keywords of the
 * cached copy, which load_intel_cache reads and filters and merge_keywords joins. The refresh loop
 * calls refresh_once, which fetches the cloud's answer and reads it with read_intel_answer. It
 * stores the result only when its version is higher than the stored one. Matching is
 * case-insensitive substring search over the merged list in order.
 */
#include "security_intel.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <thread>

#include <utf8proc.h>

#include "cloud_client.h"
#include "device_auth.h"
#include "log.h"
#include "platform/platform.h"
#include "state_file.h"
#include "text.h"

namespace quillfen::security_intel {

namespace {

// Built-in lists always come first in a merged list, so their spelling wins over a cached keyword
// that differs only in letter case.
constexpr std::array<std::string_view, 12> kSuspicious = {
    "DriverBooster",      "DriverTalent", "DriverEasy", "PCAccelerate", "SystemMechanic", "AdvancedSystemCare",
    "WPSCloud",           "wpscloudsvr",  "baidu",      "hao123",       "2345",           "shusheng"};
constexpr std::array<std::string_view, 10> kAutoUninstall = {
    "DriverBooster", "DriverTalent", "DriverEasy", "PCAccelerate", "SystemMechanic", "AdvancedSystemCare",
    "wpscloudsvr",   "hao123",       "2345",       "shusheng"};

constexpr std::string_view kFetchFailed = "[security_intel] 特征拉取失败（用内置兜底名单，下轮重试）: {}";

// Characters of `text`, and whether any of them is more than a blank or punctuation.
std::pair<std::size_t, bool> measure(std::string_view text) {
  std::size_t chars = 0;
  bool meaningful = false;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    utf8proc_int32_t code = 0;
    const auto length = utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &code);
    ++chars;
    // A byte sequence that is not valid UTF-8 counts as one character and as meaningful, and the
    // scan moves on by one byte.
    if (length <= 0) {
      ++at;
      meaningful = true;
      continue;
    }
    // Separators, control and format characters and all punctuation are not meaningful; letters,
    // digits, marks and symbols are. For example "--" gives 2 characters with none meaningful, and
    // "a.b" gives 3 with two meaningful.
    switch (utf8proc_category(code)) {
      case UTF8PROC_CATEGORY_ZS: case UTF8PROC_CATEGORY_ZL: case UTF8PROC_CATEGORY_ZP: case UTF8PROC_CATEGORY_CC:
      case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
      case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
        break;
      default:
        meaningful = true;
    }
    at += static_cast<std::size_t>(length);
  }
  return {chars, meaningful};
}

// The usable keywords of a cloud list, trimmed.
std::vector<std::string> usable_only(const std::vector<std::string>& keywords) {
  std::vector<std::string> usable;
  for (const auto& keyword : keywords) {
    // usable_cloud_keyword trims the keyword for its own test, and the text kept is trimmed as
    // well.
    if (usable_cloud_keyword(keyword)) usable.emplace_back(text::trim(keyword));
  }
  return usable;
}

std::vector<std::string> text_list(const json::Any& answer, std::string_view key) {
  const auto found = answer.find(std::string(key));
  if (found == answer.end() || !found->is_array()) return {};
  std::vector<std::string> list;
  for (const auto& item : *found) {
    // A single element that is not a string discards the whole list, not just that element.
    if (!item.is_string()) return {};
    list.push_back(item.get<std::string>());
  }
  return list;
}

std::uint64_t now_unix_secs() {
  const std::int64_t now = platform::host().now_unix();
  // A clock reading before 1970 is stored as 0 so it does not wrap around in the unsigned field.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

}  // namespace

std::span<const std::string_view> builtin_suspicious_keywords() { return kSuspicious; }
std::span<const std::string_view> builtin_auto_uninstall_keywords() { return kAutoUninstall; }

bool usable_cloud_keyword(std::string_view keyword) {
  const auto [chars, meaningful] = measure(text::trim(keyword));
  // Both conditions are needed: "  x  " trims to one character and fails on length, while "..."
  // has three characters but none meaningful.
  return chars >= kMinCloudKeywordChars && meaningful;
}

std::vector<std::string> merge_keywords(std::span<const std::string_view> builtin, const std::vector<std::string>& cached) {
  std::vector<std::string> merged;
  std::vector<std::string> taken;
  // taken holds the lower-cased forms already kept, so a later keyword that differs only in case
  // is dropped. For example, cached "driverbooster" is dropped after the built-in "DriverBooster".
  const auto take = [&](std::string_view keyword) {
    if (keyword.empty()) return;
    std::string lowered = text::lower(keyword);
    if (std::ranges::find(taken, lowered) != taken.end()) return;
    taken.push_back(std::move(lowered));
    merged.emplace_back(keyword);
  };
  for (const auto keyword : builtin) take(keyword);
  for (const auto& keyword : usable_only(cached)) take(keyword);
  return merged;
}

std::vector<std::string> suspicious_keywords() {
  const auto cache = load_intel_cache();
  return merge_keywords(kSuspicious, cache ? cache->suspicious_keywords : std::vector<std::string>{});
}

std::vector<std::string> auto_uninstall_keywords() {
  const auto cache = load_intel_cache();
  return merge_keywords(kAutoUninstall, cache ? cache->auto_uninstall_keywords : std::vector<std::string>{});
}

std::optional<std::string> find_matching_keyword(std::string_view text, const std::vector<std::string>& keywords) {
  const std::string lowered = text::lower(text);
  for (const auto& keyword : keywords) {
    // An empty keyword would match every text.
    if (keyword.empty()) continue;
    if (lowered.find(text::lower(keyword)) != std::string::npos) return keyword;
  }
  return std::nullopt;
}

bool matches_any_keyword(std::string_view text, const std::vector<std::string>& keywords) {
  return find_matching_keyword(text, keywords).has_value();
}

bool is_suspicious_software(std::string_view text) { return matches_any_keyword(text, suspicious_keywords()); }
bool is_auto_uninstall_match(std::string_view text) { return matches_any_keyword(text, auto_uninstall_keywords()); }

std::optional<std::filesystem::path> intel_cache_path() {
  auto folder = state_file::data_folder_path();
  if (!folder) return std::nullopt;
  return *folder / kCacheFile;
}

std::optional<IntelCache> load_intel_cache() {
  // The returned path is not used to read the file; this only checks that a data folder exists
  // before state_file reads kCacheFile.
  if (!intel_cache_path()) return std::nullopt;
  auto cache = state_file::read_record<IntelCache>(kCacheFile);
  if (!cache) return std::nullopt;
  // A stored percentage above 255 makes the whole copy count as unreadable, not just that field.
  if (cache->reputation_sample_pct && *cache->reputation_sample_pct > std::numeric_limits<std::uint8_t>::max()) {
    return std::nullopt;
  }
  // The filter runs on every load, so callers only ever see usable, trimmed keywords.
  cache->suspicious_keywords = usable_only(cache->suspicious_keywords);
  cache->auto_uninstall_keywords = usable_only(cache->auto_uninstall_keywords);
  return cache;
}

std::expected<void, std::string> save_intel_cache(const IntelCache& cache) {
  if (!intel_cache_path()) return std::unexpected(std::string("no data folder"));
  return state_file::write(kCacheFile, json::write_pretty(cache));
}

IntelCache read_intel_answer(const json::Any& answer) {
  IntelCache cache;
  if (!answer.is_object()) return cache;
  if (const auto version = answer.find("version"); version != answer.end()) {
    // Any integer is accepted if it fits in int64. An unsigned value of 2^63 or more is ignored,
    // and version stays 0.
    if (version->is_number_integer() && !(version->is_number_unsigned() &&
                                          version->get<std::uint64_t>() > static_cast<std::uint64_t>(
                                                                               std::numeric_limits<std::int64_t>::max()))) {
      cache.version = version->get<std::int64_t>();
    }
  }
  cache.suspicious_keywords = text_list(answer, "suspicious_keywords");
  cache.auto_uninstall_keywords = text_list(answer, "auto_uninstall_keywords");
  if (const auto severe = answer.find("auto_treat_severe"); severe != answer.end() && severe->is_boolean()) {
    cache.auto_treat_severe = severe->get<bool>();
  }
  if (const auto pct = answer.find("reputation_sample_pct"); pct != answer.end()) {
    if (pct->is_number_unsigned()) {
      // Non-negative values are capped at kMaxSamplePct, so 250 becomes 100. A negative integer or
      // a non-integer leaves the field unset.
      cache.reputation_sample_pct =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(pct->get<std::uint64_t>(), kMaxSamplePct));
    } else if (pct->is_number_integer() && pct->get<std::int64_t>() >= 0) {
      cache.reputation_sample_pct =
          static_cast<std::uint32_t>(std::min<std::int64_t>(pct->get<std::int64_t>(), kMaxSamplePct));
    }
  }
  return cache;
}

std::uint64_t refresh_secs() {
  return std::min(platform::interval_secs(kRefreshVariable, kDefaultRefreshSecs), kMaxRefreshSecs);
}

void refresh_once(std::string_view hardware_id) {
  const auto answer = device_auth::device_get(hardware_id, kIntelPath, {});
  if (!answer) {
    log::warn(kTarget, kFetchFailed, answer.error());
    return;
  }
  if (answer->status < 200 || answer->status > 299) {
    log::warn(kTarget, kFetchFailed, fmt::format("security-intel 返回 {}", cloud::status_text(answer->status)));
    return;
  }
  const auto document = json::read<json::Any>(answer->body);
  if (!document) {
    log::warn(kTarget, kFetchFailed, document.error());
    return;
  }
  IntelCache fresh = read_intel_answer(*document);
  const auto stored = load_intel_cache();
  // The copy is updated only on a strictly higher version. An answer without a usable version
  // reads as 0 and never replaces an existing copy. With no readable stored copy, any answer is
  // stored.
  if (stored && stored->version >= fresh.version) {
    log::debug(kTarget, "[security_intel] 云端版本 {} 不高于本地，跳过更新", fresh.version);
    return;
  }
  // fetched_at is set only on copies that are about to be stored.
  fresh.fetched_at = now_unix_secs();
  // A copy that can't be stored is fetched again next round; matching keeps the old lists meanwhile.
  (void)save_intel_cache(fresh);
  log::info(kTarget, "[security_intel] 云端特征名单已更新到版本 {}", fresh.version);
}

void refresh_security_intel(std::string hardware_id) {
  for (;;) {
    refresh_once(hardware_id);
    // The pause follows every attempt, failed or not, so a failed fetch is retried only after a
    // full interval.
    std::this_thread::sleep_for(std::chrono::seconds(refresh_secs()));
  }
}

}  // namespace quillfen::security_intel

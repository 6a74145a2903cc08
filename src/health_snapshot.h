#pragma once

// The checkup cache: the outcome of the last checkup per root-cause module, in `last_checkup.json` in
// the data folder, so that others can describe the PC without scanning again. Readers treat any file they
// cannot read as no cache; writers replace the file whole and atomically, and the last writer wins.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "repair/catalogue.h"

namespace quillfen::health_snapshot {

inline constexpr std::string_view kTarget = "quillfen_client::health_snapshot";
inline constexpr std::string_view kCacheFile = "last_checkup.json";

struct ModuleState {
  std::string module;  // the module key, or "unknown"
  bool detected = false;
  std::string severity;
  std::string summary;  // the cause's fixed explanation
};

constexpr auto json_record(const ModuleState*) {
  return json::record<ModuleState>("ModuleState", json::required("module", &ModuleState::module),
                                   json::required("detected", &ModuleState::detected),
                                   json::required("severity", &ModuleState::severity),
                                   json::required("summary", &ModuleState::summary));
}

struct CheckupCache {
  std::uint64_t at = 0;
  std::vector<ModuleState> modules;  // in cause order
};

constexpr auto json_record(const CheckupCache*) {
  return json::record<CheckupCache>("CheckupCache", json::defaulted("at", &CheckupCache::at),
                                    json::defaulted("modules", &CheckupCache::modules));
}

// Where the cache lives; none when the data folder cannot be found.
std::optional<std::filesystem::path> checkup_cache_path();

// The cache, or none when there is no path or the file is missing, unreadable or not a valid cache.
std::optional<CheckupCache> load_checkup_cache();

// The file's text: two-space indentation, keys in declared order.
std::expected<std::string, std::string> checkup_cache_to_json(const CheckupCache& cache);

// Replaces the file with `cache`, atomically, creating the data folder when it is missing.
std::expected<void, std::string> write_checkup_cache(const CheckupCache& cache);

// The cache of one checkup, stamped now.
CheckupCache cache_of_checkup(const std::vector<repair::DiagnosticsResult>& results);

// Writes the cache of one checkup. Never fails: problems are logged.
void save_checkup(const std::vector<repair::DiagnosticsResult>& results);

// Puts `state` in place of the cache's first entry of the same module, or after the others when there is none,
// and writes the cache stamped `at`; the other entries and their order stay. Never fails: problems are logged.
void merge_module_state(const ModuleState& state, std::uint64_t at);

}  // namespace quillfen::health_snapshot

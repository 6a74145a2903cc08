/*
 * Reads and writes the checkup cache through state_file, which resolves the data folder.
 * save_checkup builds a fresh cache from checkup results, while merge_module_state replaces or
 * appends one module in the stored cache. Both return quietly when the data folder cannot be
 * found, and they log failures rather than returning them. Serialization runs inside a try, so a
 * throwing dump becomes an error value.
 */
#include "health_snapshot.h"

#include <algorithm>

#include "log.h"
#include "platform/platform.h"
#include "state_file.h"

namespace quillfen::health_snapshot {

std::optional<std::filesystem::path> checkup_cache_path() {
  auto folder = state_file::data_folder_path();
  if (!folder) return std::nullopt;
  return *folder / kCacheFile;
}

std::optional<CheckupCache> load_checkup_cache() { return state_file::read_record<CheckupCache>(kCacheFile); }

std::expected<std::string, std::string> checkup_cache_to_json(const CheckupCache& cache) {
  try {
    // dump(2) gives two-space indentation. nlohmann's dump throws on invalid UTF-8 in strings,
    // which the catch turns into the error.
    return json::write(cache).dump(2);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::expected<void, std::string> write_checkup_cache(const CheckupCache& cache) {
  auto text = checkup_cache_to_json(cache);
  if (!text) return std::unexpected(std::move(text.error()));
  return state_file::write(kCacheFile, *text);
}

CheckupCache cache_of_checkup(const std::vector<repair::DiagnosticsResult>& results) {
  const std::int64_t now = platform::host().now_unix();
  // A clock before the epoch is clamped to 0.
  CheckupCache cache{.at = now < 0 ? 0 : static_cast<std::uint64_t>(now), .modules = {}};
  cache.modules.reserve(results.size());
  for (const auto& result : results) {
    // Results without a module key are stored as "unknown", and several results may share that
    // key.
    cache.modules.push_back(ModuleState{.module = std::string(repair::module_key(result.id).value_or("unknown")),
                                        .detected = result.detected,
                                        .severity = result.severity,
                                        .summary = result.summary});
  }
  return cache;
}

void save_checkup(const std::vector<repair::DiagnosticsResult>& results) {
  const CheckupCache cache = cache_of_checkup(results);
  // The path is computed only to check that the data folder can be found; the write itself takes
  // the file name.
  if (!checkup_cache_path()) return;
  auto text = checkup_cache_to_json(cache);
  if (!text) {
    log::warn(kTarget, "[health_snapshot] 体检缓存序列化失败: {}", text.error());
    return;
  }
  if (auto written = state_file::write(kCacheFile, *text); !written) {
    log::warn(kTarget, "[health_snapshot] 体检缓存写入失败: {}", written.error());
  }
}

void merge_module_state(const ModuleState& state, std::uint64_t at) {
  if (!checkup_cache_path()) return;
  // A missing or invalid cache starts from an empty one, so the merged module may end up as the
  // only entry. The whole cache is restamped with at.
  CheckupCache cache = load_checkup_cache().value_or(CheckupCache{});
  cache.at = at;
  // Only the first entry with the same key is matched; any later duplicates stay as they are.
  const auto same = std::ranges::find(cache.modules, state.module, &ModuleState::module);
  if (same != cache.modules.end()) {
    *same = state;
  } else {
    // A new module goes last, so the order of the existing entries is kept.
    cache.modules.push_back(state);
  }
  auto text = checkup_cache_to_json(cache);
  if (!text) {
    log::warn(kTarget, "[health_snapshot] 模块缓存序列化失败: {}", text.error());
    return;
  }
  if (auto written = state_file::write(kCacheFile, *text); !written) {
    log::warn(kTarget, "[health_snapshot] 模块缓存并入失败: {}", written.error());
  }
}

}  // namespace quillfen::health_snapshot

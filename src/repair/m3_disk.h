#pragma once

// Cause 3: the system volume's space, the clean-up categories the disk page and the treatment clean, and
// the large user files worth moving elsewhere. Every walk stays inside its folder: links are never followed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.h"
#include "repair/catalogue.h"
#include "ui/command_bodies.h"

namespace quillfen::repair {

inline constexpr std::string_view kDiskTarget = "quillfen_client::m3_disk";

struct CategoryStat {
  std::string id;
  std::string name;
  std::uint64_t size_bytes = 0;
  std::uint64_t file_count = 0;
  bool auto_safe = false;
  bool needs_confirm = false;
  std::string note;
};

constexpr auto json_record(const CategoryStat*) {
  using R = CategoryStat;
  return json::record<R>("CategoryStat", json::required("id", &R::id), json::required("name", &R::name),
                         json::required("size_bytes", &R::size_bytes), json::required("file_count", &R::file_count),
                         json::required("auto_safe", &R::auto_safe), json::required("needs_confirm", &R::needs_confirm),
                         json::required("note", &R::note));
}

struct LargeFile {
  std::string path;
  std::uint64_t size_mb = 0;
};

constexpr auto json_record(const LargeFile*) {
  return json::record<LargeFile>("LargeFile", json::required("path", &LargeFile::path),
                                 json::required("size_mb", &LargeFile::size_mb));
}

struct DiskCleanupScan {
  std::vector<CategoryStat> categories;
  std::uint64_t total_cleanable_bytes = 0;
  std::vector<LargeFile> large_files;
  std::vector<std::string> notes;
};

constexpr auto json_record(const DiskCleanupScan*) {
  using R = DiskCleanupScan;
  return json::record<R>("DiskCleanupScan", json::required("categories", &R::categories),
                         json::required("total_cleanable_bytes", &R::total_cleanable_bytes),
                         json::required("large_files", &R::large_files), json::required("notes", &R::notes));
}

struct CleanResult {
  std::string id;
  std::string name;
  std::uint64_t freed_bytes = 0;
  std::uint64_t files_removed = 0;
  std::string note;
};

constexpr auto json_record(const CleanResult*) {
  using R = CleanResult;
  return json::record<R>("CleanResult", json::required("id", &R::id), json::required("name", &R::name),
                         json::required("freed_bytes", &R::freed_bytes),
                         json::required("files_removed", &R::files_removed), json::required("note", &R::note));
}

struct CleanOutcome {
  std::vector<CleanResult> results;
  std::uint64_t total_freed_bytes = 0;
};

constexpr auto json_record(const CleanOutcome*) {
  return json::record<CleanOutcome>("CleanOutcome", json::required("results", &CleanOutcome::results),
                                    json::required("total_freed_bytes", &CleanOutcome::total_freed_bytes));
}

struct DiskScan {
  ModuleScan scan;
  std::vector<std::string> large_files;
  std::uint64_t total_gb = 0;
  std::uint64_t free_gb = 0;
  std::uint64_t used_percent = 0;
};

struct TreeCounts {
  std::uint64_t files_removed = 0;
  std::uint64_t bytes_freed = 0;
  std::uint64_t failures = 0;
  std::uint64_t folders_removed = 0;
};

DiskScan scan_disk();
DiskCleanupScan disk_categories();
CleanOutcome clean_disk(const std::vector<std::string>& ids, bool recycle_confirmed);
std::vector<LargeFile> find_large_files(std::size_t limit);
std::string_view category_name(std::string_view id);
// (file count, byte total) over every folder, with one cap shared by all.
std::pair<std::uint64_t, std::uint64_t> dir_usage(const std::vector<std::filesystem::path>& folders);
// Empties `folder`, keeping the folder itself. A sub-folder is removed once empty, and only when the platform
// would let a file of its age and owner go (`file_in_use`); links are never followed nor removed.
TreeCounts delete_tree(const std::filesystem::path& folder);
CleanResult clean_dirs(std::string_view id, const std::vector<std::filesystem::path>& folders);
// The folders of the `temp` category.
std::vector<std::filesystem::path> temp_folders();

TreatmentOutput treat_disk(bool dry_run);

RepairModule disk_module();

void add_disk_commands(ui::CommandBodies& bodies);

}  // namespace quillfen::repair

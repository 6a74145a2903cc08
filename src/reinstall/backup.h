#pragma once

// The data backup before a reinstall: the folders to keep, where the copy goes, the hashed copy with its
// manifest, the read-back check and the gate that later steps pass.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace quillfen::reinstall::backup {

inline constexpr std::string_view kTarget = "quillfen_client::reinstall::backup";

// Files up to this size are hashed; larger ones are copied only, and their checksum line says "bigfile".
inline constexpr std::uint64_t kHashLimitBytes = 64ULL * 1024 * 1024;
// A drive other than the system drive needs this much free space to hold a backup.
inline constexpr std::uint64_t kMinDriveFreeBytes = 10ULL * 1024 * 1024 * 1024;
// The folder at the top of a backup drive that holds the backups.
inline constexpr std::string_view kDriveFolderName = "ZorvanBackup";
inline constexpr std::string_view kManifestName = "manifest.json";
// A manifest larger than this is damage and is not read into memory.
inline constexpr std::size_t kMaxManifestBytes = 256 * 1024 * 1024;

struct FileEntry {
  std::string rel_path;  // below the backup folder, "/" between components
  std::uint64_t size = 0;
  std::optional<std::string> sha256;  // none for files above kHashLimitBytes
};

constexpr auto json_record(const FileEntry*) {
  return json::record<FileEntry>("FileEntry", json::required("rel_path", &FileEntry::rel_path),
                                 json::required("size", &FileEntry::size), json::optional("sha256", &FileEntry::sha256));
}

struct BackupManifest {
  std::string backup_id;
  std::string hardware_id;
  std::vector<std::string> l1_paths;
  std::vector<std::string> l2_paths;
  std::uint64_t total_size_bytes = 0;
  std::uint32_t file_count = 0;
  std::string checksum;
  std::vector<FileEntry> files;  // in the order copied
  std::string backup_dir;
  bool on_system_drive = false;
  bool verified = false;
  std::vector<std::string> skipped;  // "{relative path with \}: {why}"
  std::int64_t created_at = 0;
};

constexpr auto json_record(const BackupManifest*) {
  return json::record<BackupManifest>(
      "BackupManifest", json::required("backup_id", &BackupManifest::backup_id),
      json::required("hardware_id", &BackupManifest::hardware_id), json::required("l1_paths", &BackupManifest::l1_paths),
      json::required("l2_paths", &BackupManifest::l2_paths),
      json::required("total_size_bytes", &BackupManifest::total_size_bytes),
      json::required("file_count", &BackupManifest::file_count), json::required("checksum", &BackupManifest::checksum),
      json::required("files", &BackupManifest::files), json::required("backup_dir", &BackupManifest::backup_dir),
      json::required("on_system_drive", &BackupManifest::on_system_drive),
      json::required("verified", &BackupManifest::verified), json::required("skipped", &BackupManifest::skipped),
      json::required("created_at", &BackupManifest::created_at));
}

// The user's folders that a backup always copies and that exist, in the order Desktop, Documents, Favorites.
std::vector<std::filesystem::path> list_l1_folders();

struct BackupRoot {
  std::filesystem::path path;
  bool on_system_drive = false;  // the data folder's `backups`, on the drive the reinstall rewrites
};

// Where a backup of `need_bytes` goes: the fixed drive (not the system drive) with the most free space of at
// least kMinDriveFreeBytes, when it has room; else the data folder's `backups`, when it has room; a
// removable drive only when neither has room. When nothing has room, the fixed drive or the data folder,
// whose space check then fails.
BackupRoot choose_backup_root(std::uint64_t need_bytes = 0);

// The free bytes of the listed disk whose mount point is the longest prefix of `path`; 0 when none is.
std::uint64_t available_at(const std::filesystem::path& path);

// Whether `available_bytes` hold a backup of `total_bytes` with a tenth to spare; the error is the
// message for the user.
std::expected<void, std::string> check_space(std::uint64_t total_bytes, std::uint64_t available_bytes);

struct BackupDone {
  std::string backup_id;
  std::string message;
};

// Copies and checks the user's folders; the failure is the message for the user. Blocking.
std::expected<BackupDone, std::string> run_data_backup(std::string_view hardware_id);

// Copies the file or folder tree `source` to `destination`, hashing each file while it is copied. Copied
// files go to `files` (named by `rel`, which names `source`, with "\" between components); what cannot be
// copied goes to `skipped`. Below `source` no link is followed: links are skipped and listed. Folders come
// into being only as parents of copied files.
void copy_dir_hashed(const std::filesystem::path& source, const std::filesystem::path& destination,
                     std::string_view rel, std::vector<FileEntry>& files, std::vector<std::string>& skipped);

// Whether every file of the list is in `folder` as a plain file of its size and, when it carries a hash,
// with that content. False for an empty list.
bool reread_backup_files(const std::filesystem::path& folder, const std::vector<FileEntry>& files);

// The lower-case hex SHA-256 over the list sorted by `rel_path`: one line "{rel_path}:{size}:{sha256 or
// bigfile}\n" per file.
std::string backup_checksum(const std::vector<FileEntry>& files);

// Whether the backup `backup_id` is still whole, checked before every step after the backup; the error is
// the text the reinstall stops with.
std::expected<void, std::string> verify_backup_gate(std::string_view backup_id);

}  // namespace quillfen::reinstall::backup

#pragma once

// The data backup before a reinstall: the folders to keep, where the copy goes, the hashed copy with its
// manifest, the read-back check and the gate that later steps pass.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::reinstall::backup {

inline constexpr std::string_view kTarget = "quillfen_client::reinstall::backup";

// The user's folders that a backup always copies and that exist, in the order Desktop, Documents, Favorites.
std::vector<std::filesystem::path> list_l1_folders();

struct BackupDone {
  std::string backup_id;
  std::string message;
};

// Copies and checks the user's folders; the failure is the message for the user. Blocking.
std::expected<BackupDone, std::string> run_data_backup(std::string_view hardware_id);

// Whether the backup `backup_id` is still whole, checked before every step after the backup; the error is
// the text the reinstall stops with.
std::expected<void, std::string> verify_backup_gate(std::string_view backup_id);

}  // namespace quillfen::reinstall::backup

#include "reinstall/backup.h"

namespace quillfen::reinstall::backup {

// Stand-ins until the backup is built.
std::vector<std::filesystem::path> list_l1_folders() { return {}; }

std::expected<BackupDone, std::string> run_data_backup(std::string_view) {
  return std::unexpected(std::string("not built"));
}

std::expected<void, std::string> verify_backup_gate(std::string_view) { return std::unexpected(std::string("not built")); }

}  // namespace quillfen::reinstall::backup

#pragma once

// Cause 1: everything that starts with the system for this user and the machine, which of it third
// parties slipped in, and the treatment that disables those entries after backing each one up.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repair/catalogue.h"

namespace quillfen::repair {

inline constexpr std::string_view kStartupTarget = "quillfen_client::m1_startup";
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kStartupBackupKey = "Software\\Quillfen\\Backup\\Startup";
// The child-only variables through which the task-disabling script receives its task.
inline constexpr std::string_view kTaskNameVariable = "QUILLFEN_TASK_NAME";
inline constexpr std::string_view kTaskFolderVariable = "QUILLFEN_TASK_PATH";

enum class StartupSource : std::uint8_t { HkcuRun = 0, HklmRun = 1, StartupFolder = 2, ScheduledTask = 3, Service = 4 };

struct StartupItem {
  std::string name;
  std::string command;
  std::string author;
  bool is_common_app = false;
  bool third_party = false;
  StartupSource source = StartupSource::HkcuRun;
};

struct StartupScan {
  ModuleScan scan;
  std::vector<StartupItem> items;
  std::vector<std::string> notes;  // one per source that could not be read

  // 2n + 8 seconds, at least 15; unknown when nothing was found and some source could not be read.
  std::optional<std::uint32_t> boot_estimate() const;
};

StartupScan scan_startup();

bool is_trusted_vendor(std::string_view name, std::string_view command);
bool is_common_app(std::string_view name);
std::string_view source_label(StartupSource source);

// How many of the items were slipped in: those that are not a common application. The findings, the
// start-up audit and the guardian's round all show this one count.
std::size_t slipped_in_count(const std::vector<StartupItem>& items);

// Writes the value "{tag}::{name}" under the backup key.
std::expected<void, std::string> backup_startup_value(std::string_view tag, std::string_view name,
                                                      std::string_view value);

// The scripts the scan and the treatment run.
extern const std::string_view kScheduledTasksScript;
extern const std::string_view kServicesScript;
extern const std::string_view kDisableTaskScript;

TreatmentOutput treat_startup(bool dry_run);

RepairModule startup_module();

}  // namespace quillfen::repair

/*
 * Locates the per-user data folder through the platform host and reads and writes whole state
 * files in it, creating the folder only on write. A process-wide set of full file paths, guarded
 * by a mutex, remembers which files were already warned about. Each broken file is therefore
 * logged once, until a successful write or decode clears its entry.
 */
#include "state_file.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "log.h"
#include "platform/platform.h"

namespace quillfen::state_file {

namespace {

constexpr std::string_view kTarget = "quillfen_client::state_file";

// Paths already warned about; shared by all threads, so every access holds `lock`.
struct Warned {
  std::mutex lock;
  std::set<std::string> names;
};

Warned& warned() {
  // Created on first use; a function-local static is initialised once even with concurrent
  // callers.
  static Warned instance;
  return instance;
}

// Files are told apart by their whole path: another data folder holds another file.
std::string warned_key(std::string_view name) {
  const auto folder = data_folder_path();
  return folder ? (*folder / name).string() : std::string(name);
}

}  // namespace

// Joins kDataFolderName onto the host's LocalAppData folder and wraps the host's error in the
// message.
std::expected<std::filesystem::path, std::string> data_folder_path() {
  auto base = platform::host().known_folder(platform::KnownFolder::LocalAppData);
  if (!base) return std::unexpected(fmt::format("no data folder: {}", base.error()));
  return *base / kDataFolderName;
}

std::expected<std::filesystem::path, std::string> data_folder() {
  auto folder = data_folder_path();
  if (!folder) return folder;
  std::error_code error;
  // create_directories is given an error_code, so a failure comes back as the error instead of
  // throwing; a folder that already exists is no error.
  std::filesystem::create_directories(*folder, error);
  if (error) return std::unexpected(fmt::format("cannot create the data folder {}: {}", folder->string(), error.message()));
  return folder;
}

// Uses data_folder_path, not data_folder, so reading never creates the folder; with no folder
// known it gives nothing and warns nothing.
std::optional<std::string> read(std::string_view name, std::size_t max_bytes) {
  auto folder = data_folder_path();
  if (!folder) return std::nullopt;
  auto content = platform::read_regular_file(*folder / name, max_bytes);
  if (!content) {
    warn_unreadable(name, content.error());
    return std::nullopt;
  }
  return std::move(*content);
}

void warn_unreadable(std::string_view name, std::string_view reason) {
  {
    auto& state = warned();
    const std::scoped_lock guard(state.lock);
    if (!state.names.insert(warned_key(name)).second) return;
  }
  log::warn(kTarget, "[state_file] {} cannot be used, its default applies: {}", name, reason);
}

void mark_readable(std::string_view name) {
  auto& state = warned();
  const std::scoped_lock guard(state.lock);
  state.names.erase(warned_key(name));
}

// Only a successful write clears the warned mark; a failed one leaves it and returns the
// platform's error as is.
std::expected<void, std::string> write(std::string_view name, std::string_view bytes) {
  auto folder = data_folder();
  if (!folder) return std::unexpected(folder.error());
  auto written = platform::write_file_atomically(*folder / name, bytes);
  if (written) mark_readable(name);  // a file written anew that breaks again is news again
  return written;
}

// Nothing is logged when no folder is known or nothing was removed.
void remove_stale_temporaries() {
  const auto folder = data_folder_path();
  if (!folder) return;
  if (const auto removed = platform::remove_stale_temporaries(*folder); removed > 0) {
    log::info(kTarget, "[state_file] removed {} temporary files left by interrupted writes", removed);
  }
}

}  // namespace quillfen::state_file

#pragma once

// The data folder and the state files in it. A state file is read whole (missing or unreadable means
// the caller's default) and written whole, atomically, so a crash never leaves half a file.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"

namespace quillfen::state_file {

inline constexpr std::string_view kDataFolderName = "quillfen";
// No state file of this program comes near this; a larger one is damage, and is not read into memory.
inline constexpr std::size_t kMaxStateFileBytes = 4 * 1024 * 1024;

// Where the per-user data folder is; nothing is created.
std::expected<std::filesystem::path, std::string> data_folder_path();
// The per-user data folder, created when it does not exist yet.
std::expected<std::filesystem::path, std::string> data_folder();

// The whole content of `name` in the data folder; nothing when the folder or file is missing. Only a
// regular file of at most `max_bytes` is read (a pipe or device in its place never blocks the reader);
// anything else counts as unreadable: nothing, and a warning (once, see `warn_unreadable`).
// Reading creates nothing.
std::optional<std::string> read(std::string_view name, std::size_t max_bytes = kMaxStateFileBytes);

// Logs a warning that `name` cannot be used, once: reads of the same damaged file stay quiet until
// `mark_readable` says it was read again.
void warn_unreadable(std::string_view name, std::string_view reason);
void mark_readable(std::string_view name);

// `name` read as a T by the record rules; nothing when it is missing, unreadable or does not decode
// (the latter two warned once).
template <class T>
std::optional<T> read_record(std::string_view name) {
  const auto text = read(name);
  if (!text) return std::nullopt;
  auto record = json::read<T>(*text);
  if (!record) {
    warn_unreadable(name, record.error());
    return std::nullopt;
  }
  mark_readable(name);
  return std::move(*record);
}

// Replaces `name` in the data folder with `bytes`. A failure is reported, never taken for success.
std::expected<void, std::string> write(std::string_view name, std::string_view bytes);

// Removes the temporary files that writes killed half-way left in the data folder. Run at start-up,
// before anything writes.
void remove_stale_temporaries();

}  // namespace quillfen::state_file

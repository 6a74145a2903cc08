#pragma once

// Files written piece by piece, which `write_file_atomically` does not cover: making what was written
// survive a power cut, and telling whether a name still names what was written.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quillfen::platform {

// Flushes the file or folder at `path` to disk (a folder: the names in it, such as a rename).
std::expected<void, std::string> flush_to_disk(const std::filesystem::path& path);

// Flushes what was written through `file` to disk: the file it was opened on, wherever its name went.
std::expected<void, std::string> flush_to_disk(std::FILE* file);

// Whether `path`, as it stands (a link is not followed), names the regular file open as `file`.
std::expected<bool, std::string> names_open_file(const std::filesystem::path& path, std::FILE* file);

// Which folder a path names, to tell later whether it still names that one.
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

// The folder `path` names as it stands; none when it names no folder (a link to one included).
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path);

}  // namespace quillfen::platform

#pragma once

// Files written piece by piece, which `write_file_atomically` does not cover: writing beneath a folder
// opened once, so that a name swapped along the way can fail the work but never send it elsewhere; making
// what was written survive a power cut; and telling whether a name still names what was written.
//
// These calls give the system's reason for a failure as an error code: the caller, which knows the whole
// path and the step, says what failed in its own words.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quillfen::platform {

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using OpenFile = std::unique_ptr<std::FILE, FileClose>;

// The longest path, in bytes, that the system takes whole.
std::size_t max_path_bytes();

// The longest name, in bytes, of one entry in the folder at `path`, or, while that is not there yet, in the
// nearest folder above it that is.
std::size_t max_name_bytes(const std::filesystem::path& path);

// Flushes what was written through `file` to disk: the file it was opened on, wherever its name went.
std::expected<void, std::error_code> flush_to_disk(std::FILE* file);

// Which folder a path or a handle names, to tell later whether the path still names that one.
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

// The folder `path` names as it stands; none when it names no folder (a link to one included).
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path);

// What a name in a folder stands for, as it stands: a link is not followed.
enum class EntryKind { Missing, File, Folder, Link, Other };

// A folder opened once. Every name given to it is one entry of this folder (a name holding "/", and "."
// or "..", is refused with EINVAL), and no link at that name is ever followed: what is made, opened,
// renamed or removed through the handle is in this folder, wherever its path now leads.
class FolderHandle {
 public:
  // The folder at `path`, links along the path followed: the folder the caller chose.
  static std::expected<FolderHandle, std::error_code> open(const std::filesystem::path& path);

  FolderHandle(FolderHandle&& other) noexcept;
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle();

  // The folder `name` in this one; ENOTDIR when `name` is anything else, a link to a folder included.
  std::expected<FolderHandle, std::error_code> open_folder(std::string_view name) const;
  // Creates the folder `name` (with the permissions the process's umask allows); EEXIST when anything is there.
  std::expected<void, std::error_code> make_folder(std::string_view name) const;
  // Creates the file `name` and opens it for writing; EEXIST when anything is there, a link included.
  std::expected<OpenFile, std::error_code> create_file(std::string_view name) const;
  // Gives the entry `from` the name `to` in this folder, replacing a file there.
  std::expected<void, std::error_code> rename(std::string_view from, std::string_view to) const;
  // Removes the entry `name`: a file (or link), or an empty folder.
  std::expected<void, std::error_code> remove_file(std::string_view name) const;
  std::expected<void, std::error_code> remove_folder(std::string_view name) const;

  EntryKind entry_kind(std::string_view name) const;
  // The folder `name` stands for; none when it stands for no folder (a link to one included).
  std::optional<FolderIdentity> folder_identity(std::string_view name) const;
  // Whether `name` stands for the regular file open as `file`.
  std::expected<bool, std::error_code> names_file(std::string_view name, std::FILE* file) const;
  // The names of the folder's entries, "." and ".." left out.
  std::expected<std::vector<std::string>, std::error_code> names() const;

  FolderIdentity identity() const;
  // The longest name, in bytes, of one entry in this folder.
  std::size_t max_name_bytes() const;
  // Flushes the names in the folder to disk, such as a rename.
  std::expected<void, std::error_code> flush() const;

 private:
  explicit FolderHandle(int fd, FolderIdentity identity) : fd_(fd), identity_(identity) {}
  // Takes `fd`, a folder just opened (or -1 with errno set by the open that failed).
  static std::expected<FolderHandle, std::error_code> adopt(int fd);
  int fd_ = -1;
  FolderIdentity identity_;
};

}  // namespace quillfen::platform

/*
 * Wraps POSIX calls so that writes and folder changes reach the disk. A FolderHandle holds an open
 * folder descriptor together with that folder's device and inode. Every method that takes a name
 * runs it through entry_name first, which refuses anything but a single plain entry with
 * invalid_argument, and then acts relative to the descriptor through the *at calls. A folder moved
 * or replaced by path afterwards therefore does not redirect later calls. create_file,
 * flush_to_disk, rename and flush together let a file be written under one name, put in place
 * under another, and have both its bytes and the folder entry reach the disk.
 */
#include "platform/durable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

namespace quillfen::platform {

namespace {

// Captures errno as it stands, so it must run before any other call that could change errno, as
// the close-after-failure paths below do.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Device and inode together identify a folder; the path it was reached by plays no part.
FolderIdentity identity_of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// One entry of the folder itself: never a path, and never the folder or its parent.
bool entry_name(std::string_view name) {
  // A '/' would reach into a subfolder or make an absolute path, and an embedded NUL would
  // silently cut the C string passed on; e.g. "a/b" and "" are refused, "a.b" passes.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// What the file system answered for a name limit; NAME_MAX where it gives none.
std::size_t name_limit(long answered) { return answered > 0 ? static_cast<std::size_t>(answered) : NAME_MAX; }

std::unexpected<std::error_code> refused_name() { return std::unexpected(std::make_error_code(std::errc::invalid_argument)); }

// What `name` stands for in the folder open as `folder`, a link not followed.
std::expected<struct stat, std::error_code> entry_status(int folder, std::string_view name) {
  if (!entry_name(name)) return refused_name();
  struct stat status {};
  // AT_SYMLINK_NOFOLLOW describes a link itself rather than its target, which is what lets
  // entry_kind report Link.
  if (::fstatat(folder, std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
  return status;
}

}  // namespace

std::size_t max_path_bytes() { return PATH_MAX - 1; }  // PATH_MAX counts the closing NUL

std::size_t max_name_bytes(const std::filesystem::path& path) {
  // A folder not made yet will be on the file system of the nearest folder above it.
  for (auto folder = path;; folder = folder.parent_path()) {
    // An empty parent, reached from a relative path such as "x" whose parent is "", stands for the
    // current folder.
    const auto asked = folder.empty() ? std::filesystem::path(".") : folder;
    // pathconf fails for a path that doesn't exist yet, so the loop climbs: for "/a/b/new" it asks
    // "/a/b/new", then "/a/b", and so on, returning the first positive answer.
    if (const long limit = ::pathconf(asked.c_str(), _PC_NAME_MAX); limit > 0) return name_limit(limit);
    // The root is its own parent and an empty path has nothing above it, so the climb stops there
    // with the compile-time NAME_MAX.
    if (folder.empty() || folder == folder.parent_path()) return NAME_MAX;
  }
}

std::expected<void, std::error_code> flush_to_disk(std::FILE* file) {
  // fflush only moves the stdio buffer into the kernel, and fsync then pushes the kernel's copy to
  // the device, so the order cannot be swapped; fsync is skipped once fflush fails.
  if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) return std::unexpected(last_error());
  return {};
}

std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path) {
  struct stat named {};
  // lstat: a link to a folder, anything that isn't a folder, and a missing path all give nullopt.
  if (::lstat(path.c_str(), &named) != 0 || !S_ISDIR(named.st_mode)) return std::nullopt;
  return identity_of(named);
}

// Takes ownership of fd: on success the handle closes it later, and on fstat failure it is closed
// here. A negative fd means the open that produced it failed, so errno still holds that reason
// only when adopt follows the open directly.
std::expected<FolderHandle, std::error_code> FolderHandle::adopt(int fd) {
  if (fd < 0) return std::unexpected(last_error());
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const auto error = last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  return FolderHandle(fd, identity_of(status));
}

std::expected<FolderHandle, std::error_code> FolderHandle::open(const std::filesystem::path& path) {
  // O_DIRECTORY makes the open fail for anything but a folder.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return adopt(fd);
}

// The moved-from handle gets -1, so its destructor closes nothing and the descriptor is closed
// only once.
FolderHandle::FolderHandle(FolderHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), identity_(other.identity_) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    // This handle's own descriptor is released before it takes over the other's; the self check
    // keeps a self-move from closing the descriptor it would keep.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    identity_ = other.identity_;
  }
  return *this;
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FolderHandle, std::error_code> FolderHandle::open_folder(std::string_view name) const {
  if (!entry_name(name)) return refused_name();
  // O_NOFOLLOW makes a link planted at the name fail the open instead of leading elsewhere.
  const int fd = ::openat(fd_, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return adopt(fd);
}

std::expected<void, std::error_code> FolderHandle::make_folder(std::string_view name) const {
  if (!entry_name(name)) return refused_name();
  // 0777 is narrowed by the process umask; an existing entry at the name fails with EEXIST.
  if (::mkdirat(fd_, std::string(name).c_str(), 0777) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<OpenFile, std::error_code> FolderHandle::create_file(std::string_view name) const {
  if (!entry_name(name)) return refused_name();
  // O_EXCL: made new or not at all, so nothing planted at the name, a link included, is ever opened.
  const int fd = ::openat(fd_, std::string(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  // On success the FILE owns fd, and closing the FILE closes the descriptor.
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    // The error is captured before cleanup can overwrite errno, and the just-made file is unlinked
    // so that a retry under the same O_EXCL name is not blocked by it.
    const auto error = last_error();
    ::unlinkat(fd_, std::string(name).c_str(), 0);
    ::close(fd);
    return std::unexpected(error);
  }
  return OpenFile(file);
}

std::expected<void, std::error_code> FolderHandle::rename(std::string_view from, std::string_view to) const {
  if (!entry_name(from) || !entry_name(to)) return refused_name();
  // Both names are in this one folder; renameat replaces an existing `to` in one step, so a reader
  // sees either the old file or the new one.
  if (::renameat(fd_, std::string(from).c_str(), fd_, std::string(to).c_str()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> FolderHandle::remove_file(std::string_view name) const {
  if (!entry_name(name)) return refused_name();
  // Flag 0 makes unlinkat refuse a folder, leaving folders to remove_folder.
  if (::unlinkat(fd_, std::string(name).c_str(), 0) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> FolderHandle::remove_folder(std::string_view name) const {
  if (!entry_name(name)) return refused_name();
  // AT_REMOVEDIR works like rmdir: it fails unless the folder is empty.
  if (::unlinkat(fd_, std::string(name).c_str(), AT_REMOVEDIR) != 0) return std::unexpected(last_error());
  return {};
}

EntryKind FolderHandle::entry_kind(std::string_view name) const {
  const auto status = entry_status(fd_, name);
  // Every failure, a refused name or a permission error included, reads as Missing.
  if (!status) return EntryKind::Missing;
  if (S_ISREG(status->st_mode)) return EntryKind::File;
  if (S_ISDIR(status->st_mode)) return EntryKind::Folder;
  if (S_ISLNK(status->st_mode)) return EntryKind::Link;
  return EntryKind::Other;
}

std::optional<FolderIdentity> FolderHandle::folder_identity(std::string_view name) const {
  const auto status = entry_status(fd_, name);
  if (!status || !S_ISDIR(status->st_mode)) return std::nullopt;
  return identity_of(*status);
}

std::expected<bool, std::error_code> FolderHandle::names_file(std::string_view name, std::FILE* file) const {
  if (!entry_name(name)) return refused_name();
  struct stat open {};
  if (::fstat(::fileno(file), &open) != 0) return std::unexpected(last_error());
  const auto named = entry_status(fd_, name);
  if (!named) {
    // A name that no longer exists is an answer, false, rather than an error; any other failure is
    // passed on.
    if (named.error() == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(named.error());
  }
  // True only for a regular file with the same device and inode as the open file; if the name was
  // replaced by a new file, the inodes differ and the answer is false.
  return S_ISREG(named->st_mode) && named->st_dev == open.st_dev && named->st_ino == open.st_ino;
}

std::expected<std::vector<std::string>, std::error_code> FolderHandle::names() const {
  // A descriptor of its own: the listing's position is not shared with this handle.
  const int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  // fdopendir takes ownership of fd, and from here closedir closes it.
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const auto error = last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on error; errno is zeroed before each call so that a
  // zero afterwards means the end.
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    // Names are kept in readdir order, which is unsorted.
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(listing);
  if (error != 0) return std::unexpected(std::error_code(error, std::generic_category()));
  return names;
}

FolderIdentity FolderHandle::identity() const { return identity_; }

// Asks the file system of the open folder itself, with NAME_MAX when it gives no positive answer.
std::size_t FolderHandle::max_name_bytes() const { return name_limit(::fpathconf(fd_, _PC_NAME_MAX)); }

std::expected<void, std::error_code> FolderHandle::flush() const {
  // fsync on the folder makes its entry changes durable (new, renamed and removed names), not the
  // contents of the files they name.
  if (::fsync(fd_) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace quillfen::platform

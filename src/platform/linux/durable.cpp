#include "platform/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quillfen::platform {

std::expected<void, std::string> flush_to_disk(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  const bool flushed = ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!flushed) return std::unexpected(fmt::format("cannot flush {}: {}", path.string(), std::strerror(error)));
  return {};
}

std::expected<void, std::string> flush_to_disk(std::FILE* file) {
  if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) {
    return std::unexpected(fmt::format("cannot flush the written file: {}", std::strerror(errno)));
  }
  return {};
}

std::expected<bool, std::string> names_open_file(const std::filesystem::path& path, std::FILE* file) {
  struct stat open {};
  if (::fstat(::fileno(file), &open) != 0) {
    return std::unexpected(fmt::format("cannot examine the written file: {}", std::strerror(errno)));
  }
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(fmt::format("cannot examine {}: {}", path.string(), std::strerror(errno)));
  }
  return S_ISREG(named.st_mode) && named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !S_ISDIR(named.st_mode)) return std::nullopt;
  return FolderIdentity{static_cast<std::uint64_t>(named.st_dev), static_cast<std::uint64_t>(named.st_ino)};
}

}  // namespace quillfen::platform

/*
 * Takes an exclusive flock on a file without waiting and holds it for as long as the owning
 * FileLock keeps the descriptor open. Moving a FileLock hands the descriptor, and with it the
 * lock, to the new owner.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/platform.h"

namespace quillfen::platform {

std::expected<std::optional<FileLock>, std::string> FileLock::try_take(const std::filesystem::path& path) {
  // The lock file is created if needed, readable and writable by its owner only; O_NOFOLLOW makes
  // a link at the path fail the open.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  int locked = 0;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    ::close(fd);
    // Someone else holds the lock: this is no error, just no lock, returned as an empty optional.
    if (error == EWOULDBLOCK) return std::optional<FileLock>();
    return std::unexpected(fmt::format("cannot lock {}: {}", path.string(), std::strerror(error)));
  }
  return std::optional<FileLock>(FileLock(fd));
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the last descriptor of the open file releases its lock.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quillfen::platform

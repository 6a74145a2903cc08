// Appending whole lines to a log-like file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/platform.h"

namespace quillfen::platform {

std::expected<void, std::string> append_line(const std::filesystem::path& path, std::string_view line) {
  // Read access only to look at the last byte. O_NONBLOCK: a pipe in the file's place never blocks the writer.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  const auto fail = [&](std::string text) {
    ::close(fd);
    return std::unexpected(std::move(text));
  };
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail(fmt::format("cannot examine {}: {}", path.string(), std::strerror(errno)));
  if (!S_ISREG(status.st_mode)) return fail(fmt::format("{} is not a regular file", path.string()));

  // Appenders take turns, so none of them sees the end of a line that another is still writing.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail(fmt::format("cannot lock {}: {}", path.string(), std::strerror(errno)));
  }

  std::string bytes;
  bytes.reserve(line.size() + 2);
  if (const off_t size = ::lseek(fd, 0, SEEK_END); size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, size - 1) == 1 && last != '\n') bytes.push_back('\n');
  }
  bytes.append(line);
  bytes.push_back('\n');

  // One write of the whole line: with O_APPEND the kernel places it at the end in one piece.
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(fmt::format("cannot close {}: {}", path.string(), std::strerror(errno)));
  return {};
}

}  // namespace quillfen::platform

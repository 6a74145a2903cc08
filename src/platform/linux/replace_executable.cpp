// Replacing a program file in one step.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/platform.h"

namespace quillfen::platform {

namespace {

std::string failure(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("cannot {} {}: {}", what, path.string(), std::strerror(errno));
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

// The copy goes to a hidden temporary in the target's own folder and is renamed over the target,
// so the target is always either the old or the complete new file; rename replaces in one step
// only within one file system, which the shared folder ensures.
std::expected<void, std::string> replace_executable(const std::filesystem::path& target,
                                                    const std::filesystem::path& source) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (in < 0) return std::unexpected(failure("open", source));
  const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  // mkostemp turns the XXXXXX into a unique suffix, so /opt/app/tool gets a temporary such as
  // /opt/app/.tool.update-a1B2c3.
  std::string temporary = (folder / fmt::format(".{}.update-XXXXXX", target.filename().string())).string();
  const int out = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (out < 0) {
    const auto error = failure("create a file in", folder);
    ::close(in);
    return std::unexpected(error);
  }
  // Every failure once the temporary exists closes both files and deletes it, leaving the target
  // untouched.
  const auto fail = [&](std::string text) {
    ::close(in);
    ::close(out);
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(text));
  };

  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(failure("read", source));
    }
    if (got == 0) break;
    if (!write_all(out, buffer, static_cast<std::size_t>(got))) return fail(failure("write", temporary));
  }
  // Permissions and fsync come before the rename so the new name never points at a file that is
  // not executable or not yet on disk.
  if (::fchmod(out, 0755) != 0) return fail(failure("make executable", temporary));
  if (::fsync(out) != 0) return fail(failure("flush", temporary));
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(failure("replace", target));
  ::close(in);
  ::close(out);
  // Syncing the folder makes the rename itself durable; if the folder cannot be opened this step
  // is skipped, since the replacement has already happened.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace quillfen::platform

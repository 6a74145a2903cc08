// The platform layer on Linux: XDG folders, the environment, POSIX threads and exec.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/linux/linux.h"
#include "platform/platform.h"

namespace quillfen::platform {

namespace {

std::optional<std::string> read_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// XDG data home stands in for the per-user application data folder.
std::expected<std::filesystem::path, std::string> find_known_folder(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::LocalAppData: {
      if (auto xdg = read_env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
      if (auto home = read_env("HOME"); home && !home->empty()) {
        return std::filesystem::path(*home) / ".local" / "share";
      }
      return std::unexpected(std::string("no home folder (HOME is not set)"));
    }
    case KnownFolder::UserKeys: {
      if (auto xdg = read_env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        return std::filesystem::path(*xdg) / "quillfen";
      }
      if (auto home = read_env("HOME"); home && !home->empty()) {
        return std::filesystem::path(*home) / ".config" / "quillfen";
      }
      return std::unexpected(std::string("no home folder (HOME is not set)"));
    }
  }
  return std::unexpected(std::string("unknown folder"));
}

std::vector<std::string>& saved_arguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

}  // namespace

Host real_host() {
  return Host{
      .env = read_env,
      .known_folder = find_known_folder,
      .now_unix =
          [] {
            return std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
          },
      .query = linux_host::query,
      .registry_read = linux_host::registry_read,
      .system_snapshot = linux_host::system_snapshot,
      .disk_volumes = linux_host::disk_volumes,
      .protect = linux_host::protect,
      .unprotect = linux_host::unprotect,
  };
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  const auto fail = [&](std::string_view what) {
    return std::unexpected(fmt::format("{} {}: {}", what, path.string(), std::strerror(errno)));
  };
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string temporary = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return fail("cannot create a temporary file for");

  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto error = fail("cannot write");
      ::close(fd);
      ::unlink(temporary.c_str());
      return error;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto error = fail("cannot flush");
    ::close(fd);
    ::unlink(temporary.c_str());
    return error;
  }
  if (::close(fd) != 0) {
    auto error = fail("cannot close");
    ::unlink(temporary.c_str());
    return error;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    auto error = fail("cannot replace");
    ::unlink(temporary.c_str());
    return error;
  }
  // The rename itself lives in the folder; flush it too so it survives a power cut.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attributes;
  if (int rc = pthread_attr_init(&attributes); rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  int rc = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
          (*static_cast<const std::function<void()>*>(argument))();
          return nullptr;
        },
        const_cast<std::function<void()>*>(&body));
  }
  pthread_attr_destroy(&attributes);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  pthread_join(thread, nullptr);
  return {};
}

void remember_arguments(int argc, char** argv) {
  auto& arguments = saved_arguments();
  arguments.assign(argv, argv + argc);
}

const std::vector<std::string>& program_arguments() { return saved_arguments(); }

std::string restart_process() {
  auto arguments = saved_arguments();
  if (arguments.empty()) arguments.emplace_back("quillfen-client");
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv("/proc/self/exe", argv.data());
  return fmt::format("could not restart the program: {}", std::strerror(errno));
}

}  // namespace quillfen::platform

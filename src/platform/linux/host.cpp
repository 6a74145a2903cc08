// The platform layer on Linux: XDG folders, the environment, POSIX threads and exec.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// The reason every registry member of the host table gives on Linux.
constexpr std::string_view kNoRegistry = "no registry on this platform";

std::optional<std::string> read_env(std::string_view name) {
  // getenv needs a NUL-terminated name, hence the copy; an unset variable gives nullopt, while a
  // set but empty one gives an empty string.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// XDG data home stands in for the per-user application data folder.
std::expected<std::filesystem::path, std::string> find_known_folder(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::LocalAppData: {
      // An XDG value counts only when it is non-empty and absolute; otherwise the HOME default is
      // used.
      if (auto xdg = read_env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
      if (auto home = read_env("HOME"); home && !home->empty()) {
        return std::filesystem::path(*home) / ".local" / "share";
      }
      return std::unexpected(std::string("no home folder (HOME is not set)"));
    }
    case KnownFolder::UserKeys: {
      if (auto xdg = read_env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        // Unlike the other folders, both branches here add the program's own subfolder.
        return std::filesystem::path(*xdg) / "quillfen";
      }
      if (auto home = read_env("HOME"); home && !home->empty()) {
        return std::filesystem::path(*home) / ".config" / "quillfen";
      }
      return std::unexpected(std::string("no home folder (HOME is not set)"));
    }
    case KnownFolder::RoamingAppData: {
      if (auto xdg = read_env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
      if (auto home = read_env("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".config";
      return std::unexpected(std::string("no home folder (HOME is not set)"));
    }
    case KnownFolder::Profile: {
      if (auto home = read_env("HOME"); home && !home->empty()) return *home;
      return std::unexpected(std::string("no home folder (HOME is not set)"));
    }
    case KnownFolder::Temp: {
      if (auto tmp = read_env("TMPDIR"); tmp && !tmp->empty() && tmp->front() == '/') return *tmp;
      return std::filesystem::path("/tmp");
    }
  }
  // Reached only for a value outside the listed KnownFolder cases.
  return std::unexpected(std::string("unknown folder"));
}

struct Program {
  std::filesystem::path file;
  std::vector<std::string> arguments;
};

Program& remembered_program() {
  // A function-local static, built on first use and shared by remember_program, program_arguments,
  // program_file and start_program_again; its file stays empty until remember_program runs.
  static Program program;
  return program;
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
      .system_drive = [] { return std::string("/"); },
      .host_name = []() -> std::optional<std::string> {
        char name[256] = {};
        // Passing one byte less than the buffer keeps the zeroed last byte as a terminator, even
        // if gethostname truncates the name without ending it.
        if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
        return std::string(name);
      },
      .os_long_version = linux_host::os_long_version,
      .cpu_load = linux_host::cpu_load,
      .protect = linux_host::protect,
      .unprotect = linux_host::unprotect,
      .run = linux_host::run,
      .open_in_browser = linux_host::open_in_browser,
      .registry_values = [](RegistryRoot, std::string_view) -> std::expected<std::vector<RegistryEntry>, std::string> {
        return std::unexpected(std::string(kNoRegistry));
      },
      .registry_write_text = [](RegistryRoot, std::string_view, std::string_view,
                                std::string_view) -> std::expected<void, RegistryWriteFailure> {
        return std::unexpected(RegistryWriteFailure{.key_failed = true, .text = std::string(kNoRegistry)});
      },
      .registry_delete_value = [](RegistryRoot, std::string_view,
                                  std::string_view) -> std::expected<void, RegistryWriteFailure> {
        return std::unexpected(RegistryWriteFailure{.key_failed = true, .text = std::string(kNoRegistry)});
      },
      .processes = linux_host::processes,
      .user_folder = linux_host::user_folder,
      .registry_subkeys = [](RegistryRoot, std::string_view) -> std::expected<std::vector<std::string>, std::string> {
        return std::unexpected(std::string(kNoRegistry));
      },
      .top_level_windows = linux_host::top_level_windows,
      .request_window_close = linux_host::request_window_close,
      .process_image = linux_host::process_image,
      .file_in_use =
          [](const std::filesystem::path& path) {
            struct stat status {};
            // Anything that cannot be examined counts as in use.
            if (::lstat(path.c_str(), &status) != 0) return true;
            // So does a file owned by another user.
            if (status.st_uid != ::geteuid()) return true;
            constexpr std::int64_t kRecentSeconds = 24 * 60 * 60;
            const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
            // Otherwise the file counts as in use if it was modified within the last 86400
            // seconds: an mtime 3600 s old gives true, two days old gives false.
            return now - static_cast<std::int64_t>(status.st_mtime) < kRecentSeconds;
          },
      .has_windows_package_manager = [] { return false; },
  };
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kTemporarySuffixLength = 6;  // the XXXXXX that mkstemp fills in

// A temporary of `write_file_atomically` (".<file>.tmp-XXXXXX"); of the file named `file_name` only, when
// one is given.
bool is_temporary_name(std::string_view name, std::string_view file_name) {
  // rfind takes the last ".tmp-", so a file name containing the mark still matches. E.g.
  // ".notes.txt.tmp-a1B2c3": mark is 10, the size must be 10 + 5 + 6 = 21, and substr(1, 9) gives
  // "notes.txt"; mark > 1 demands a file name of at least one character.
  const auto mark = name.rfind(kTemporaryMark);
  return name.starts_with('.') && mark != std::string_view::npos && mark > 1 &&
         name.size() == mark + kTemporaryMark.size() + kTemporarySuffixLength &&
         (file_name.empty() || name.substr(1, mark - 1) == file_name);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_regular_file(const std::filesystem::path& path,
                                                                         std::size_t max_bytes) {
  // O_NONBLOCK keeps opening a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal from
  // becoming the controlling one. The type is checked afterwards on the descriptor, so the file
  // checked is the file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file, or a path running through something that isn't a folder, is an answer
    // (nullopt) rather than an error.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(fmt::format("cannot open it: {}", std::strerror(errno)));
  }
  // Every failure after the open goes through here so the descriptor is closed; the message is
  // formatted as the argument, before close can change errno.
  const auto fail = [fd](std::string text) {
    ::close(fd);
    return std::unexpected(std::move(text));
  };
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail(fmt::format("cannot examine it: {}", std::strerror(errno)));
  if (!S_ISREG(status.st_mode)) return fail("it is not a regular file");
  if (static_cast<std::uint64_t>(status.st_size) > max_bytes) {
    return fail(fmt::format("it holds {} bytes, more than the {} allowed", status.st_size, max_bytes));
  }

  std::string content;
  // st_size is only a hint; the loop reads to end of file whatever the size is by then.
  content.reserve(static_cast<std::size_t>(status.st_size));
  char chunk[16 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("cannot read it: {}", std::strerror(errno)));
    if (n == 0) break;
    // The file may have grown since it was examined.
    if (static_cast<std::size_t>(n) > max_bytes - content.size()) {
      return fail(fmt::format("it holds more than the {} bytes allowed", max_bytes));
    }
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

std::size_t remove_stale_temporaries(const std::filesystem::path& folder, std::string_view file_name) {
  std::size_t removed = 0;
  std::error_code error;
  // An iteration error ends the loop quietly, and the count covers only what was removed before
  // then.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    // Only regular files are removed, and a failed removal is skipped; an empty file_name matches
    // the temporaries of any file.
    if (is_temporary_name(it->path().filename().string(), file_name) && it->is_regular_file(ignored) &&
        std::filesystem::remove(it->path(), ignored)) {
      ++removed;
    }
  }
  return removed;
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  // errno is read when fail is called, so each path below calls it before close or unlink can
  // change errno.
  const auto fail = [&](std::string_view what) {
    return std::unexpected(fmt::format("{} {}: {}", what, path.string(), std::strerror(errno)));
  };
  // The temporary sits beside the target so the rename stays within one file system and replaces
  // the target in one step.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // E.g. for "/d/a.json" the pattern is "/d/.a.json.tmp-XXXXXX", which is_temporary_name
  // recognises once the X's are filled.
  std::string temporary = (folder / fmt::format(".{}{}XXXXXX", path.filename().string(), kTemporaryMark)).string();
  // mkstemp overwrites the six X's in place and creates the file new, readable and writable by its
  // owner only.
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return fail("cannot create a temporary file for");

  std::size_t written = 0;
  while (written < bytes.size()) {
    // write may take fewer bytes than asked; the loop resumes at the first unwritten byte and
    // retries after a signal interruption.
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
  // The bytes must be on disk before the rename shows them under the final name; otherwise a crash
  // could leave the name on an empty or partial file.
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
  // On failure the temporary is removed and whatever file stood at path stays as it was.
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
  // A failure to open or flush the folder is not reported; by then the file is already in place.
  return {};
}

// Runs body on a new thread with the given stack size and blocks until it returns. The pointer to
// body handed to pthread_create stays valid because the thread is joined before this function
// returns; const_cast only fits pthread's void* argument.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attributes;
  if (int rc = pthread_attr_init(&attributes); rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  // A size the system rejects skips thread creation and is reported like a creation failure.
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
  // The attributes are no longer needed once creation was tried, and are destroyed whether or not
  // it succeeded.
  pthread_attr_destroy(&attributes);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  pthread_join(thread, nullptr);
  return {};
}

// Blocks of at least kLargeBlockBytes then come from mmap, so freeing one returns its memory to
// the system instead of keeping it in the heap.
void give_large_blocks_back() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes)); }

void remember_program(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  std::error_code error;
  // /proc/self/exe names the running executable even when argv[0] is a bare name; only when it
  // can't be read is argv[0] made absolute against the current folder.
  std::filesystem::path file = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error && !arguments.empty()) file = std::filesystem::absolute(arguments.front(), error);
  remember_program(std::move(file), std::move(arguments));
}

void remember_program(std::filesystem::path file, std::vector<std::string> arguments) {
  // Replaces whatever was remembered before; the remembered program is not guarded by any lock.
  remembered_program() = Program{std::move(file), std::move(arguments)};
}

const std::vector<std::string>& program_arguments() { return remembered_program().arguments; }

const std::filesystem::path& program_file() { return remembered_program().file; }

namespace {

// Starts `program` (searched on PATH when `search_path`) in a session of its own and not as a child of this
// process: the child in between ends at once and is reaped here, so nothing is left unreaped. The error is
// the reason the program could not be started.
std::expected<void, std::string> start_detached(const std::string& program, std::vector<std::string> arguments,
                                                bool search_path) {
  // argv is built before forking because building it allocates, and after a fork in a process with
  // other threads only async-signal-safe calls may run.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // The grandchild reports a failed start through this pipe; a successful start closes it unwritten.
  int report[2];
  // O_CLOEXEC closes the grandchild's write end as soon as its exec succeeds, so the parent's read
  // then sees end of file.
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    const int fork_errno = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(std::string(std::strerror(fork_errno)));
  }
  if (child == 0) {
    // This process has other threads: only async-signal-safe calls from here on.
    const pid_t grandchild = ::fork();
    // setsid gives the program a session of its own; close_range marks every descriptor from 3 up
    // close-on-exec, so the program inherits only stdin, stdout and stderr.
    if (grandchild == 0) {
      ::setsid();
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      if (search_path) {
        ::execvp(program.c_str(), argv.data());
      } else {
        ::execv(program.c_str(), argv.data());
      }
    }
    // Reached by the middle child after its fork, or by the grandchild when exec failed; errno is
    // taken before anything else can change it.
    const int failure = errno;
    // A middle child with a forked grandchild leaves with status 0; a grandchild whose exec
    // failed, or a middle child whose fork failed, sends errno through the pipe and exits 127.
    if (grandchild > 0) ::_exit(0);
    [[maybe_unused]] const auto written = ::write(report[1], &failure, sizeof failure);
    ::_exit(127);
  }
  ::close(report[1]);
  // Reaps the middle child, retrying if a signal interrupts the wait.
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  int failure = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A full errno value means the start failed; anything shorter, normally 0 bytes from a pipe
  // closed by a successful exec, counts as started.
  if (n == static_cast<ssize_t>(sizeof failure)) return std::unexpected(std::string(std::strerror(failure)));
  return {};
}

}  // namespace

std::expected<void, std::string> start_program_again() {
  const Program& program = remembered_program();
  // Empty when remember_program never ran, or when neither /proc/self/exe nor argv[0] gave a path.
  if (program.file.empty()) return std::unexpected(std::string("could not restart the program: its file is not known"));
  const std::string file = program.file.string();
  std::vector<std::string> arguments = program.arguments;
  // exec needs an argv[0]; without remembered arguments the file itself serves.
  if (arguments.empty()) arguments.push_back(file);
  // false: the remembered file is run as given, not searched on PATH.
  if (auto started = start_detached(file, std::move(arguments), false); !started) {
    return std::unexpected(fmt::format("could not restart the program: {}", started.error()));
  }
  return {};
}

std::expected<void, std::string> linux_host::open_in_browser(std::string_view url) {
  // The desktop's own opener picks the user's browser; it ends once the browser has the address. Where
  // programs are confined (the test build), only an opener among the permitted programs may run.
  const auto confined = program_confinement();
  const std::string opener = confined ? (*confined / "xdg-open").string() : std::string("xdg-open");
  // argv[0] is "xdg-open" either way, and PATH is searched only when not confined.
  if (auto started = start_detached(opener, {"xdg-open", std::string(url)}, !confined); !started) {
    return std::unexpected(fmt::format("xdg-open could not be started: {}", started.error()));
  }
  return {};
}

}  // namespace quillfen::platform

// Child programs: started with posix_spawn in a session of their own, so that the whole tree can be
// killed at the time limit, watched through a pidfd and their two output pipes, and always reaped.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/linux/linux.h"
#include "platform/platform.h"

extern char** environ;

namespace quillfen::platform::linux_host {

namespace {

using Clock = std::chrono::steady_clock;

std::string os_text(int error) { return std::strerror(error); }

std::unexpected<RunFailure> not_started(std::string text) {
  return std::unexpected(RunFailure{.stopped_at_limit = false, .text = std::move(text)});
}

// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  int* out() { return &fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::optional<std::string> invalid_request(const RunRequest& request) {
  if (request.program.empty()) return "no program given";
  if (holds_nul(request.program)) return "the program name holds a NUL byte";
  if (request.time_limit <= std::chrono::milliseconds::zero()) {
    return fmt::format("no time limit given for {}", request.program);
  }
  for (const auto& argument : request.arguments) {
    if (holds_nul(argument)) return fmt::format("an argument for {} holds a NUL byte", request.program);
  }
  for (const auto& [name, value] : request.extra_environment) {
    if (name.empty() || name.find('=') != std::string::npos || holds_nul(name) || holds_nul(value)) {
      return fmt::format("\"{}\" cannot be set in the environment of {}", name, request.program);
    }
  }
  return std::nullopt;
}

// The file `program` names, looked up in PATH as execvp does, except that empty entries (the current
// folder) are skipped; the error is the errno of a program that was not found.
std::expected<std::string, int> find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  const std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
  int failure = ENOENT;
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::string_view folder = folders.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) continue;
    std::string candidate = fmt::format("{}/{}", folder, program);
    struct stat status {};
    if (::stat(candidate.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    failure = EACCES;
  }
  return std::unexpected(failure);
}

// Why the confinement of the test build refuses `file`; none when it may run.
std::optional<std::string> refusal(const std::string& file) {
  const auto folder = program_confinement();
  if (!folder) return std::nullopt;
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path resolved = fs::canonical(file, error);
  // A file that is not there may be named in the folder: starting it then fails with the system's text.
  const fs::path parent =
      error ? fs::weakly_canonical(fs::absolute(file, error).parent_path(), error) : resolved.parent_path();
  if (!error && parent == *folder) return std::nullopt;
  return fmt::format("refused to start {}: only the stand-in programs in {} may run in this build", file,
                     folder->string());
}

// This process's environment with the request's variables put in.
std::vector<std::string> child_environment(const RunRequest& request) {
  const auto replaced = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    return std::ranges::any_of(request.extra_environment, [&](const auto& pair) { return pair.first == name; });
  };
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!replaced(*entry)) entries.emplace_back(*entry);
  }
  for (std::size_t i = 0; i < request.extra_environment.size(); ++i) {
    const auto& [name, value] = request.extra_environment[i];
    // The last of several pairs with one name wins.
    const bool later = std::any_of(request.extra_environment.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                   request.extra_environment.end(),
                                   [&](const auto& pair) { return pair.first == name; });
    if (!later) entries.push_back(fmt::format("{}={}", name, value));
  }
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

std::string describe(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

std::int32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Starts the child with standard input from /dev/null and its output into the two pipes.
std::expected<pid_t, std::string> spawn(const std::string& file, const RunRequest& request, int out, int err) {
  std::vector<std::string> arguments;
  arguments.reserve(request.arguments.size() + 1);
  arguments.push_back(request.program);
  arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());
  std::vector<std::string> environment = child_environment(request);
  std::vector<char*> argv = pointers(arguments);
  std::vector<char*> envp = pointers(environment);

  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(os_text(rc));
  posix_spawnattr_t attributes;
  if (int rc = posix_spawnattr_init(&attributes); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(os_text(rc));
  }
  // Every descriptor above the three standard ones is closed, also those another thread opened without
  // close-on-exec. The blocked signals and the handlers of this process are not passed on (an ignored
  // SIGPIPE would be).
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &all);
  pid_t child = -1;
  if (rc == 0) rc = posix_spawn(&child, file.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(os_text(rc));
  return child;
}

// Reads what is there; false once the stream has ended (or failed).
bool read_into(int fd, std::string& kept, bool& truncated, std::vector<char>& buffer) {
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    const std::size_t room = kMaxCapturedBytes - kept.size();
    const std::size_t taken = std::min(room, static_cast<std::size_t>(n));
    kept.append(buffer.data(), taken);
    if (taken < static_cast<std::size_t>(n)) truncated = true;
    return true;
  }
}

}  // namespace

std::expected<RunOutcome, RunFailure> run(const RunRequest& request) {
  if (auto invalid = invalid_request(request)) return not_started(std::move(*invalid));
  const auto file = find_program(request.program);
  if (!file) return not_started(os_text(file.error()));
  if (auto refused = refusal(*file)) return not_started(std::move(*refused));

  std::array<Descriptor, 2> out;
  std::array<Descriptor, 2> err;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return not_started(os_text(errno));
  *out[0].out() = ends[0];
  *out[1].out() = ends[1];
  if (::pipe2(ends, O_CLOEXEC) != 0) return not_started(os_text(errno));
  *err[0].out() = ends[0];
  *err[1].out() = ends[1];

  const auto deadline = Clock::now() + request.time_limit;
  auto spawned = spawn(*file, request, out[1].get(), err[1].get());
  if (!spawned) return not_started(std::move(spawned.error()));
  const pid_t child = *spawned;
  out[1].reset();
  err[1].reset();
  ::fcntl(out[0].get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err[0].get(), F_SETFL, O_NONBLOCK);

  // The child stays unreaped until the end: its pid, which is also its group's, cannot be reused
  // meanwhile, so the group kill reaches only its own tree.
  const auto end_tree = [&](bool stopped_at_limit, std::string text) {
    ::kill(-child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(RunFailure{.stopped_at_limit = stopped_at_limit, .text = std::move(text)});
  };
  const Descriptor watch(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  if (!watch) return end_tree(false, fmt::format("cannot watch {}: {}", request.program, os_text(errno)));

  RunOutcome outcome;
  std::vector<char> buffer(64 * 1024);
  bool out_open = true;
  bool err_open = true;
  bool ended = false;
  while (out_open || err_open || !ended) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      return end_tree(true, fmt::format("{} was stopped after {}, its time limit", request.program,
                                        describe(request.time_limit)));
    }
    std::array<pollfd, 3> watched{};
    nfds_t count = 0;
    if (out_open) watched[count++] = {.fd = out[0].get(), .events = POLLIN};
    if (err_open) watched[count++] = {.fd = err[0].get(), .events = POLLIN};
    if (!ended) watched[count++] = {.fd = watch.get(), .events = POLLIN};
    const int ready = ::poll(watched.data(), count, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    if (ready < 0 && errno != EINTR) {
      return end_tree(false, fmt::format("cannot watch {}: {}", request.program, os_text(errno)));
    }
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if (watched[i].revents == 0) continue;
      if (watched[i].fd == watch.get()) {
        ended = true;
      } else if (watched[i].fd == out[0].get()) {
        out_open = read_into(out[0].get(), outcome.standard_output, outcome.output_truncated, buffer);
      } else {
        err_open = read_into(err[0].get(), outcome.standard_error, outcome.output_truncated, buffer);
      }
    }
  }

  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(child, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped < 0) {
    return std::unexpected(
        RunFailure{.text = fmt::format("the exit code of {} was lost: {}", request.program, os_text(errno))});
  }
  outcome.exit_code = exit_code_of(status);
  return outcome;
}

}  // namespace quillfen::platform::linux_host

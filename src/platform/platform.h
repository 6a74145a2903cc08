#pragma once

// The seam between the core and the operating system. Nothing else in src/ includes an OS header.
// `host()` answers with the process-wide implementation; a test puts fakes in place with `ScopedHost`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::platform {

enum class KnownFolder {
  LocalAppData,  // per-user application data; the data folder lives below it
};

struct Host {
  std::function<std::optional<std::string>(std::string_view name)> env;
  std::function<std::expected<std::filesystem::path, std::string>(KnownFolder folder)> known_folder;
  std::function<std::int64_t()> now_unix;
};

// The implementation of this machine.
Host real_host();

const Host& host();

// Installs `fake` for its lifetime and restores what was there before.
class ScopedHost {
 public:
  explicit ScopedHost(Host fake);
  ~ScopedHost();
  ScopedHost(const ScopedHost&) = delete;
  ScopedHost& operator=(const ScopedHost&) = delete;

 private:
  Host fake_;
  const Host* previous_;
};

bool stderr_is_terminal();

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and renames it over `path`,
// then flushes the folder: a crash leaves either the old file or the new one, never half of one.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it to finish.
// The error is the text of a thread that could not be created.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

// Keeps the program's arguments so that a restart can start it again the same way.
void remember_arguments(int argc, char** argv);
const std::vector<std::string>& program_arguments();
// Replaces this process with a fresh start of the same program; answers only when that fails.
std::string restart_process();

}  // namespace quillfen::platform

#pragma once

// The seam between the core and the operating system. Nothing else in src/ includes an OS header.
// `host()` answers with the process-wide implementation; a test puts fakes in place with `ScopedHost`.

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <map>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillfen::platform {

enum class KnownFolder {
  LocalAppData,  // per-user application data; the data folder lives below it
  UserKeys,      // per-user secrets of this machine (the data-protection key); never the data folder
  RoamingAppData,  // per-user application data that follows the user between machines
  Profile,         // the user's home folder
  Temp,            // the user's temporary folder
};

// The user's own content folders.
enum class UserFolder { Desktop, Downloads, Documents, Pictures, Videos, Music, Templates };

// One value of a WMI-style query row: null, boolean, signed or unsigned integer, number or text.
using QueryValue = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;
using QueryRow = std::map<std::string, QueryValue>;

enum class RegistryRoot { LocalMachine, CurrentUser };
// A registry value: text (REG_SZ, REG_EXPAND_SZ), DWORD or QWORD.
using RegistryValue = std::variant<std::string, std::uint32_t, std::uint64_t>;

struct DiskVolume {
  std::string mount_point;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  bool removable = false;  // a drive the user plugs in and takes away (a USB stick, a card)
};

// One running process. `cpu_percent` is its share of the whole machine's processor time over the sampling
// interval (100 is every processor busy).
struct ProcessInfo {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string name;  // the image name
  std::string path;  // the program file; empty when it cannot be read
  double cpu_percent = 0;
  std::uint64_t memory_bytes = 0;  // resident
};

// One value of a registry key as listed: its name and value (values of other types are not listed).
using RegistryEntry = std::pair<std::string, RegistryValue>;

struct RegistryWriteFailure {
  bool key_failed = false;
  std::string text;
};

// One snapshot of processors and memory.
struct SystemSnapshot {
  std::string first_processor_brand;  // empty when the system lists no processor
  std::uint32_t logical_processors = 0;
  std::uint64_t total_memory_bytes = 0;
  std::uint64_t available_memory_bytes = 0;  // what programs can still take without swapping
};

// Why sealed bytes did not open: `sealed` tells bytes in the sealed form that do not open (a lost or
// replaced key, another user's value, damage) from bytes that were never sealed at all.
struct UnprotectFailure {
  bool sealed = false;
  std::string text;
};

// A top-level window of the desktop as the window system lists it.
struct TopLevelWindow {
  std::uint64_t id = 0;
  std::string title;            // UTF-8; empty when the window has none
  std::uint32_t process_id = 0;  // 0 when the window does not say which process owns it
  bool visible = false;
};

// The program file of a running process, and whether the process belongs to the system rather than to
// the user this program runs as.
struct ProcessImage {
  std::string path;
  bool system = false;
};

// A child program to run. `program` is a name looked up in the folders of this process's PATH (empty
// entries skipped) or, when it holds a "/", a path. Each argument reaches the child as one argument,
// exactly as given: no shell takes part, so spaces, quotes and ";" mean nothing special.
struct RunRequest {
  std::string program;
  std::vector<std::string> arguments;
  // Set in the child's copy of this process's environment, replacing a variable of the same name; this
  // process's own environment is left as it is.
  std::vector<std::pair<std::string, std::string>> extra_environment;
  // Required: a request without a positive limit is refused. When it runs out, the child and the processes
  // it started are killed (all but those that left its process group on purpose), and the run fails with
  // `stopped_at_limit`. A child that has ended is still waited for while something it started holds its
  // output open, within the same limit.
  std::chrono::milliseconds time_limit{0};
};

// The usual limits: a PowerShell script; a small tool (and the locate sound's whole play).
inline constexpr std::chrono::seconds kScriptTimeLimit{120};
inline constexpr std::chrono::seconds kToolTimeLimit{30};

// What one output stream keeps. Beyond it the child's output is still read, so it never blocks on a full
// pipe, but dropped, and `output_truncated` is set.
inline constexpr std::size_t kMaxCapturedBytes = 8 * 1024 * 1024;

// A child that ran to its end, whatever its exit code.
struct RunOutcome {
  // The exit code as a signed 32-bit number (Windows codes of 2^31 and above read as negative, see
  // `signed_exit_code`). On Linux: the exit status 0 to 255, or minus the number of the signal that ended it.
  std::int32_t exit_code = 0;
  std::string standard_output;  // the bytes as printed, not decoded
  std::string standard_error;
  bool output_truncated = false;  // a stream printed more than kMaxCapturedBytes
};

// A run that did not give an outcome. Stopped at its time limit: `text` says so, and what the child printed
// is dropped, since a cut-off output is no answer. Otherwise the child did not start: `text` is the
// system's own text for why (a missing program gives "No such file or directory") or the reason the request
// was refused; or, rarely, the child could not be watched to its end and was killed.
struct RunFailure {
  bool stopped_at_limit = false;
  std::string text;
};

// How this system's `ping` is asked for one echo request to `target`, waiting a few seconds at most for the
// answer, and printing in its untranslated form: "time=" before a reply's round trip. (Windows: `ping` with
// "-n", "1" and the target, as it is.)
RunRequest ping_once_request(std::string_view target);

// An interval variable's value in whole seconds: a decimal unsigned 64-bit number, with an optional leading
// "+" and digits only (no blanks); none for anything else, a number too large for 64 bits included.
std::optional<std::uint64_t> parse_interval(std::string_view text);
// The interval variable `name`, read from the environment now: `fallback` when it is unset or not an interval.
std::uint64_t interval_secs(std::string_view name, std::uint64_t fallback);

// An exit code as the system reports it (an unsigned 32-bit number on Windows) read as signed:
// 0xFFFFFFFF is -1, 0xC0000005 is -1073741819.
constexpr std::int32_t signed_exit_code(std::uint32_t code) { return std::bit_cast<std::int32_t>(code); }

struct Host {
  std::function<std::optional<std::string>(std::string_view name)> env;
  std::function<std::expected<std::filesystem::path, std::string>(KnownFolder folder)> known_folder;
  std::function<std::int64_t()> now_unix;

  // WMI-style query: namespace (e.g. "ROOT\\CIMV2") and query text → the rows, or the failure's text.
  std::function<std::expected<std::vector<QueryRow>, std::string>(std::string_view name_space, std::string_view query)>
      query;
  // Reads one registry value; a value that does not exist is an error.
  std::function<std::expected<RegistryValue, std::string>(RegistryRoot root, std::string_view key,
                                                         std::string_view name)>
      registry_read;
  std::function<SystemSnapshot()> system_snapshot;
  std::function<std::vector<DiskVolume>()> disk_volumes;
  // The mount point of the drive the system runs from, as `disk_volumes` names it (Windows: %SYSTEMDRIVE%,
  // "C:" when unset).
  std::function<std::string()> system_drive;
  // The computer's own network host name; none when the system has none to give.
  std::function<std::optional<std::string>()> host_name;
  // The operating system's long version text (name, version and build); none when the system gives none.
  std::function<std::optional<std::string>()> os_long_version;
  // The overall processor load in percent over `interval`, read twice with a wait between the readings,
  // so the call takes that long; none when the processors' times cannot be read.
  std::function<std::optional<double>(std::chrono::milliseconds interval)> cpu_load;

  // Data protection for the current user: sealed bytes only this user on this machine can open.
  std::function<std::expected<std::string, std::string>(std::string_view plain)> protect;
  std::function<std::expected<std::string, UnprotectFailure>(std::string_view sealed)> unprotect;

  // Runs a child program to its end, blocking the calling thread: standard input empty (closed), no
  // window and no terminal, standard output and error captured. Calls from several threads are independent.
  std::function<std::expected<RunOutcome, RunFailure>(const RunRequest& request)> run;

  // Hands `url` to the user's browser and returns without waiting for it. Callers pass https addresses only.
  std::function<std::expected<void, std::string>(std::string_view url)> open_in_browser;

  // The values of a registry key, in the key's own order; an error when the key cannot be opened.
  std::function<std::expected<std::vector<RegistryEntry>, std::string>(RegistryRoot root, std::string_view key)>
      registry_values;
  // Writes a text value (REG_SZ), creating the key with its parents when missing. The error names the step:
  // `key_failed` is set when the key could not be created or opened.
  std::function<std::expected<void, RegistryWriteFailure>(RegistryRoot root, std::string_view key,
                                                          std::string_view name, std::string_view value)>
      registry_write_text;
  // Deletes one value; `key_failed` when the key could not be opened for writing.
  std::function<std::expected<void, RegistryWriteFailure>(RegistryRoot root, std::string_view key,
                                                          std::string_view name)>
      registry_delete_value;
  // Every running process, its processor share sampled over `interval` (the call takes that long).
  std::function<std::expected<std::vector<ProcessInfo>, std::string>(std::chrono::milliseconds interval)> processes;
  // Where one of the user's content folders is (it may not exist).
  std::function<std::expected<std::filesystem::path, std::string>(UserFolder folder)> user_folder;
  // The names of a registry key's subkeys, in the key's own order; an error when the key cannot be opened.
  // A subkey whose name cannot be read is left out.
  std::function<std::expected<std::vector<std::string>, std::string>(RegistryRoot root, std::string_view key)>
      registry_subkeys;

  // The desktop's top-level windows in the window system's order. A failure part-way answers the windows
  // listed up to then; the error is for a window system that cannot be reached at all.
  std::function<std::expected<std::vector<TopLevelWindow>, std::string>()> top_level_windows;
  // Asks the window to close, as its own close button would, and returns without waiting for its program.
  std::function<std::expected<void, std::string>(std::uint64_t window_id)> request_window_close;
  // The program file of process `pid`; an error when the process is gone or cannot be queried.
  std::function<std::expected<ProcessImage, std::string>(std::uint32_t pid)> process_image;
  // Whether a clean-up must leave the file or folder at `path` alone because it may still be in use.
  // (Windows: a file another program holds open, which it could not remove anyway.) Where open files are
  // not locked, an entry of another user or one changed in the last day counts as in use.
  std::function<bool(const std::filesystem::path& path)> file_in_use;
  // Whether this system has the Windows package manager (winget) among its facilities at all. Windows: yes,
  // whether or not its App Installer is installed (winget itself answers that). Software management is
  // offered only where it has one.
  std::function<bool()> has_windows_package_manager;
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

// This process's own id.
std::uint32_t current_process_id();

// From now on, for the rest of the process, the real `run` starts only programs whose file (symbolic links
// resolved) lies directly in `folder`, and refuses every other with an error. There is no way back. Only
// the test build calls it, before any test runs, so that no real system tool is ever started by a test.
void confine_programs_to(const std::filesystem::path& folder);
// The folder `confine_programs_to` set, resolved; none when programs are not confined.
std::optional<std::filesystem::path> program_confinement();

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and renames it over `path`,
// then flushes the folder: a crash leaves either the old file or the new one, never half of one.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The whole content of the regular file at `path`, opened so that a pipe or device in its place never
// blocks the reader: none when nothing is there; an error when it is not a regular file, holds more than
// `max_bytes` or cannot be read.
std::expected<std::optional<std::string>, std::string> read_regular_file(const std::filesystem::path& path,
                                                                         std::size_t max_bytes);

// Appends `line` and a line feed to the regular file at `path` (created, readable by this user only, when
// missing) in one write, so lines appended at the same time never interleave. A file that does not end
// with a line feed (a write cut short) gets one first, so the new line stands on its own. A pipe or device
// in its place is refused without blocking.
std::expected<void, std::string> append_line(const std::filesystem::path& path, std::string_view line);

// Replaces the program file `target` with a copy of `source`: written to a temporary file beside
// `target`, made executable, flushed to disk and renamed over it, so `target` is always whole.
std::expected<void, std::string> replace_executable(const std::filesystem::path& target,
                                                    const std::filesystem::path& source);

// Removes from `folder` the temporary files of `write_file_atomically` that a write killed half-way left
// behind, only those of the file named `file_name` when one is given; answers how many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder, std::string_view file_name = {});

// A lock on a file that one process at a time holds, from `try_take` until the guard ends (or the process
// does). A child program never inherits it.
class FileLock {
 public:
  // The lock on `path` (the file is created, for this user only, when missing); none when another process
  // holds it; an error when the file cannot be opened or locked.
  static std::expected<std::optional<FileLock>, std::string> try_take(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Blocks of this size and larger that the allocator's pools have no free room for are mapped from the
// system on their own and given back to it as soon as they are freed; the pools (about one for each thread
// busy at once) keep what they once held. Above the 1 MiB blocks a transfer takes and drops again and again,
// so those stay pooled; well below the answer limit, so a big answer's buffer goes back once done with.
inline constexpr std::size_t kLargeBlockBytes = 2 * 1024 * 1024;

// From now on, for the rest of the process, blocks of `kLargeBlockBytes` and more are given back when freed.
// The allocator would otherwise raise that bound to the size of every large block freed, up to 32 MiB, and
// from then on keep such blocks in its pools: memory that many threads at once took is never given back.
// Called once at start, before other threads run.
void give_large_blocks_back();

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it to finish.
// The error is the text of a thread that could not be created.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

// Keeps the program's file and arguments so that a restart can start it again the same way. The file is
// resolved now, to the path it was started from: once an update has replaced that file, the path names
// the new program.
void remember_program(int argc, char** argv);
void remember_program(std::filesystem::path file, std::vector<std::string> arguments);
const std::vector<std::string>& program_arguments();
const std::filesystem::path& program_file();
// Starts the remembered program anew, in a session of its own and not as a child of this process, which
// the caller then ends; its child processes go with it, and nothing is left unreaped.
std::expected<void, std::string> start_program_again();

// Start at login for the current user: an entry, named `entry_id`, that starts the remembered program
// file with no arguments when the user logs in. Enabling writes the entry whole (turning on an entry the
// desktop's own settings had hidden); disabling an entry that is not there succeeds. An entry hidden by
// the desktop's own settings counts as off.
std::expected<void, std::string> enable_autostart(std::string_view entry_id, std::string_view display_name);
std::expected<void, std::string> disable_autostart(std::string_view entry_id);
std::expected<bool, std::string> autostart_enabled(std::string_view entry_id);
// Removes the temporary files that a write of the entry killed half-way left beside it, and nothing of
// another program's; answers how many went.
std::size_t remove_autostart_temporaries(std::string_view entry_id);
// The program as one quoted argument of a desktop entry's Exec key, with every escape that key needs.
std::expected<std::string, std::string> desktop_exec_value(const std::filesystem::path& program);

}  // namespace quillfen::platform

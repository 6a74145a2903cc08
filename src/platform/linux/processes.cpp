// The running processes, read from /proc.
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/linux/linux.h"

namespace quillfen::platform::linux_host {

namespace {

// One process's figures from /proc/<pid>/stat; ticks are utime plus stime in clock ticks, and
// resident_pages is in pages, not bytes.
struct StatLine {
  std::uint32_t parent_pid = 0;
  std::uint64_t ticks = 0;  // user and system time
  std::uint64_t resident_pages = 0;
};

// The whole content of a file, or none only when it cannot be opened; an empty file gives an empty
// string.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// /proc/<pid>/stat: "pid (comm) state ppid ... utime stime ... rss ..."; the name may hold blanks and
// parentheses, so the fields are counted from its last ")".
std::optional<StatLine> read_stat(std::uint32_t pid) {
  const auto text = read_small_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  // The last ")" is used, so a name such as "a) b" cannot shift the fields; a line with none is
  // unusable.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(close + 1));
  std::vector<std::string> parts;
  for (std::string part; fields >> part;) parts.push_back(part);
  // After the name: state(0) ppid(1) ... utime(11) stime(12) ... rss(21)
  if (parts.size() < 22) return std::nullopt;
  // A field that does not parse counts as 0, since from_chars leaves the value untouched on
  // failure.
  const auto number = [](const std::string& field) {
    std::uint64_t value = 0;
    std::from_chars(field.data(), field.data() + field.size(), value);
    return value;
  };
  return StatLine{.parent_pid = static_cast<std::uint32_t>(number(parts[1])),
                  .ticks = number(parts[11]) + number(parts[12]),
                  .resident_pages = number(parts[21])};
}

// Every numeric entry of /proc, one per process; a read error ends the listing early with what was
// gathered so far.
std::vector<std::uint32_t> process_ids() {
  std::vector<std::uint32_t> ids;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::uint32_t pid = 0;
    const auto [at, failure] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only names that are numbers from end to end are taken, so entries such as "self" or
    // "cpuinfo" are skipped.
    if (failure == std::errc() && at == name.data() + name.size()) ids.push_back(pid);
  }
  return ids;
}

std::string process_name(std::uint32_t pid) {
  // An unreadable comm gives an empty name; the new line that ends the kernel's text is removed
  // below.
  auto name = read_small_file(std::filesystem::path("/proc") / std::to_string(pid) / "comm").value_or("");
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

}  // namespace

// CPU use comes from sampling every process's ticks, sleeping for the interval and listing again;
// a process seen only in the second pass gets 0 percent.
std::expected<std::vector<ProcessInfo>, std::string> processes(std::chrono::milliseconds interval) {
  std::map<std::uint32_t, std::uint64_t> first;
  for (const auto pid : process_ids()) {
    if (const auto stat = read_stat(pid)) first[pid] = stat->ticks;
  }
  // An empty first pass means /proc could not be read, not that nothing runs.
  if (first.empty()) return std::unexpected(std::string("the process list cannot be read (/proc)"));
  const auto started = std::chrono::steady_clock::now();
  if (interval.count() > 0) std::this_thread::sleep_for(interval);
  // The elapsed time is measured rather than taken from the interval, as the sleep can last
  // longer.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  std::vector<ProcessInfo> list;
  for (const auto pid : process_ids()) {
    const auto stat = read_stat(pid);
    if (!stat) continue;  // ended meanwhile
    // A failing page-size query falls back to 4096 bytes a page.
    ProcessInfo info{.pid = pid,
                     .parent_pid = stat->parent_pid,
                     .name = process_name(pid),
                     .path = {},
                     .cpu_percent = 0,
                     .memory_bytes = stat->resident_pages * static_cast<std::uint64_t>(page_size > 0 ? page_size : 4096)};
    std::error_code error;
    // The exe link cannot be read for some processes, such as kernel threads or those of other
    // users; the path then stays empty.
    const auto exe = std::filesystem::read_symlink(std::filesystem::path("/proc") / std::to_string(pid) / "exe", error);
    if (!error) info.path = exe.string();
    // Both guards keep the unsigned subtraction from wrapping when a pid was reused with fewer
    // ticks, and avoid dividing by zero.
    if (const auto before = first.find(pid); before != first.end() && stat->ticks >= before->second &&
                                             seconds > 0 && ticks_per_second > 0 && processors > 0) {
      // Ticks become CPU seconds, divided by elapsed seconds and by processors: 50 ticks at 100 a
      // second over 1 s on 4 processors gives 12.5 percent.
      info.cpu_percent = static_cast<double>(stat->ticks - before->second) / static_cast<double>(ticks_per_second) /
                         seconds / static_cast<double>(processors) * 100.0;
    }
    list.push_back(std::move(info));
  }
  return list;
}

}  // namespace quillfen::platform::linux_host

namespace quillfen::platform::linux_host {

namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

// The XDG user folders: user-dirs.dirs in the configuration folder, else the usual name in the home folder.
std::expected<std::filesystem::path, std::string> user_folder(UserFolder folder) {
  const auto home = environment("HOME");
  // Without HOME there is neither a fallback folder nor a $HOME substitution, so the lookup fails
  // outright.
  if (!home) return std::unexpected(std::string("no home folder (HOME is not set)"));
  std::string key;
  std::string fallback;
  switch (folder) {
    case UserFolder::Desktop: key = "XDG_DESKTOP_DIR"; fallback = "Desktop"; break;
    case UserFolder::Downloads: key = "XDG_DOWNLOAD_DIR"; fallback = "Downloads"; break;
    case UserFolder::Documents: key = "XDG_DOCUMENTS_DIR"; fallback = "Documents"; break;
    case UserFolder::Pictures: key = "XDG_PICTURES_DIR"; fallback = "Pictures"; break;
    case UserFolder::Videos: key = "XDG_VIDEOS_DIR"; fallback = "Videos"; break;
    case UserFolder::Music: key = "XDG_MUSIC_DIR"; fallback = "Music"; break;
    case UserFolder::Templates: key = "XDG_TEMPLATES_DIR"; fallback = "Templates"; break;
  }
  const auto config = environment("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored and ~/.config is used instead.
  const std::filesystem::path dirs = (config && config->front() == '/' ? std::filesystem::path(*config)
                                                                       : std::filesystem::path(*home) / ".config") /
                                     "user-dirs.dirs";
  if (const auto text = read_small_file(dirs)) {
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      // A line must read KEY="..." ending in a quote; the size test makes sure the opening and
      // closing quotes are two separate characters.
      if (!line.starts_with(key + "=\"") || line.size() < key.size() + 3 || line.back() != '"') continue;
      std::string value = line.substr(key.size() + 2, line.size() - key.size() - 3);
      // Example: XDG_DOWNLOAD_DIR="$HOME/Downloads" with HOME=/home/u gives /home/u/Downloads.
      if (value.starts_with("$HOME")) value = *home + value.substr(5);
      // The first matching line decides: a value that is still not absolute ends the search and
      // the usual folder name is used.
      if (value.empty() || value.front() != '/') break;
      return std::filesystem::path(value);
    }
  }
  // Also reached when user-dirs.dirs is missing or has no line for the key.
  return std::filesystem::path(*home) / fallback;
}

}  // namespace quillfen::platform::linux_host

// Start at login on Linux: a per-user XDG autostart entry, `<config home>/autostart/<id>.desktop`.
#include <sys/types.h>

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/platform.h"
#include "text.h"

namespace quillfen::platform {

namespace {

// An entry is a few hundred bytes; anything much larger is not one of ours.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

// `<known folder>/autostart/<id>.desktop`; an id of "x" gives ".../autostart/x.desktop". A missing
// folder is reported with the host's reason.
std::expected<std::filesystem::path, std::string> entry_path(std::string_view entry_id) {
  auto config_home = host().known_folder(KnownFolder::RoamingAppData);
  if (!config_home) return std::unexpected(fmt::format("no folder for start-up entries: {}", config_home.error()));
  return *config_home / "autostart" / fmt::format("{}.desktop", entry_id);
}

// Whether the session would start the entry: the desktop's own settings hide an entry rather than
// delete it.
bool entry_active(std::string_view content) {
  // Keys before the first group header, and those in any group other than [Desktop Entry], are
  // ignored.
  bool in_main_group = false;
  std::size_t start = 0;
  // `<=` lets the last line be read even without a trailing newline; empty content is one empty
  // line.
  while (start <= content.size()) {
    const auto end = std::min(content.find('\n', start), content.size());
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('[')) {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    auto key = line.substr(0, equals);
    auto value = line.substr(equals + 1);
    while (key.ends_with(' ')) key.remove_suffix(1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      return false;
    }
  }
  // With no hiding key in the main group, the entry counts as active.
  return true;
}

}  // namespace

// Two layers of escaping. First the path is quoted as one argument, with '"', '`', '$' and '\'
// backslashed; then the value escapes '%', '\' and control characters. '$' becomes `\$`, then
// `\\$`, and '%' becomes "%%".
std::expected<std::string, std::string> desktop_exec_value(const std::filesystem::path& program) {
  const std::string raw = program.string();
  if (raw.empty()) return std::unexpected(std::string("the program's file is not known"));
  if (!text::is_utf8(raw)) return std::unexpected(fmt::format("the program's path is not UTF-8: {}", program.string()));
  // Quoted as one argument, then the value's own escapes: a backslash inside the quotes ends up as four.
  std::string quoted = "\"";
  for (char c : raw) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '%': value += "%%"; break;
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

// The Exec value is built before anything is written, so an unknown or non-UTF-8 program path
// leaves no entry behind. The entry sets X-GNOME-Autostart-enabled=true, which entry_active reads
// back as active.
std::expected<void, std::string> enable_autostart(std::string_view entry_id, std::string_view display_name) {
  const auto exec = desktop_exec_value(program_file());
  if (!exec) return std::unexpected(exec.error());
  const auto path = entry_path(entry_id);
  if (!path) return std::unexpected(path.error());
  std::error_code error;
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) return std::unexpected(fmt::format("cannot create {}: {}", path->parent_path().string(), error.message()));
  const std::string entry = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      display_name, *exec);
  return write_file_atomically(*path, entry);
}

std::expected<void, std::string> disable_autostart(std::string_view entry_id) {
  const auto path = entry_path(entry_id);
  if (!path) return std::unexpected(path.error());
  std::error_code error;
  // remove reports no error when the file is absent, so disabling an entry that is not there
  // succeeds.
  std::filesystem::remove(*path, error);
  if (error) return std::unexpected(fmt::format("cannot remove {}: {}", path->string(), error.message()));
  return {};
}

// Returns 0 when the folder is unknown; otherwise the count that remove_stale_temporaries gives
// for temporaries of this entry's file name.
std::size_t remove_autostart_temporaries(std::string_view entry_id) {
  const auto path = entry_path(entry_id);
  if (!path) return 0;
  return remove_stale_temporaries(path->parent_path(), path->filename().string());
}

std::expected<bool, std::string> autostart_enabled(std::string_view entry_id) {
  const auto path = entry_path(entry_id);
  if (!path) return std::unexpected(path.error());
  // Reads at most kMaxEntryBytes; a missing file comes back empty rather than as an error.
  const auto content = read_regular_file(*path, kMaxEntryBytes);
  if (!content) return std::unexpected(fmt::format("cannot read {}: {}", path->string(), content.error()));
  // A missing entry answers false; an existing one answers whether the session would start it.
  return content->has_value() && entry_active(**content);
}

}  // namespace quillfen::platform

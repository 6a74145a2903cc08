/*
 * Drives the `winget` command line as a child process and turns its text into records. run_winget
 * cleans the raw streams by reading them as lossy UTF-8 and dropping text the spinner drew over.
 * parse_winget_table then cuts a listing into cells by the display columns of the header above the
 * dashed separator. The list functions map those cells to InstalledApp and UpgradeItem, adding
 * publishers read from the registry Uninstall keys and a keyword flag. Install, uninstall and
 * upgrade check the id before building a fixed argument list, report through OpResult, and are
 * exposed with the listings as asynchronous UI commands.
 */
#include "software.h"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>
#include <utf8proc.h>

#include "platform/platform.h"
#include "security_intel.h"
#include "text.h"
#include "ui/command_bodies.h"

namespace quillfen::software {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// An install id may hold two full parts but not more: 64 + 1 + 64 = 129 bytes passes both part
// checks yet is refused by this limit.
constexpr std::size_t kMaxInstallIdBytes = 128;
constexpr std::size_t kMaxIdPartBytes = 64;
// A dashed line counts as the table's separator only with at least this many dashes, so a short
// run of dashes in a note or a spinner frame is not taken for it.
constexpr std::size_t kMinSeparatorDashes = 10;
// Error texts quote up to three meaningful output lines, success messages up to two.
constexpr std::size_t kErrorTailLines = 3;
constexpr std::size_t kMessageTailLines = 2;

// publisher_map reads both paths under each registry root, the plain one before the WOW6432Node
// one.
constexpr std::array<std::string_view, 2> kUninstallKeys = {
    R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall)",
    R"(SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall)"};

// One code point of `text` at `at`: the code and its length in bytes; a byte that does not start a UTF-8
// sequence is its own code point of length 1, marked invalid.
struct CodePoint {
  char32_t code = 0;
  std::size_t length = 1;
  bool valid = true;
};

// Requires `at < text.size()`, since the invalid branch reads text[at]. utf8proc_iterate gives a
// non-positive length for a malformed or truncated sequence; the raw byte value then becomes the
// code, so width and control checks still work byte by byte.
CodePoint code_point_at(std::string_view text, std::size_t at) {
  utf8proc_int32_t code = 0;
  const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                       static_cast<utf8proc_ssize_t>(text.size() - at), &code);
  if (length <= 0) return {static_cast<unsigned char>(text[at]), 1, false};
  return {static_cast<char32_t>(code), static_cast<std::size_t>(length), true};
}

// Valid sequences are copied unchanged. Each byte that cannot begin a valid sequence gets its own
// kReplacement, because an invalid step advances exactly one byte.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const auto point = code_point_at(bytes, at);
    if (point.valid) {
      out.append(bytes.substr(at, point.length));
    } else {
      out.append(kReplacement);
    }
    at += point.length;
  }
  return out;
}

// Splits on '\n' only and removes one '\r' at a line end. A text ending in a newline yields a
// final empty line, and an empty text yields one empty line, never none. The views point into
// `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// What a terminal shows of the line once the spinner has drawn over it with carriage returns.
std::string_view after_last_carriage_return(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Trailing carriage returns are dropped first so a line ending in one keeps its last drawn text:
  // `10%\r50%\r` gives `50%`, not an empty string.
  const auto last = line.rfind('\r');
  return last == std::string_view::npos ? line : line.substr(last + 1);
}

// Each line is reduced to its last drawn text and the lines are rejoined with '\n', so CR LF
// endings come out as LF.
std::string without_overdrawn_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (const auto line : split_lines(text)) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(after_last_carriage_return(line));
  }
  return out;
}

bool is_blank(std::string_view line) { return text::trim(line).empty(); }

// Also true for an empty line; output_tail drops empty lines before asking.
bool only_spinner_characters(std::string_view line) {
  return line.find_first_not_of("-\\|/") == std::string_view::npos;
}

// Dashes are counted anywhere in the line, so a spaced line of three dash runs totalling 13 dashes
// still qualifies. Any character other than a dash or a space rules the line out.
bool is_separator(std::string_view line) {
  return std::ranges::count(line, '-') >= static_cast<std::ptrdiff_t>(kMinSeparatorDashes) &&
         line.find_first_not_of("- ") == std::string_view::npos;
}

// Sum of display_width over the code points; each invalid byte counts one column.
std::size_t width_of(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto point = code_point_at(text, at);
    width += static_cast<std::size_t>(display_width(point.code));
    at += point.length;
  }
  return width;
}

// The display column of the first of `names` found in the header.
std::optional<std::size_t> column_start(std::string_view header, std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    const auto found = header.find(name);
    if (found != std::string_view::npos) return width_of(header.substr(0, found));
  }
  return std::nullopt;
}

// Only a non-empty string value counts; a missing value, a value of another type or an empty
// string all give nothing.
std::optional<std::string> registry_text(platform::RegistryRoot root, const std::string& key, std::string_view name) {
  auto value = platform::host().registry_read(root, key, name);
  if (!value) return std::nullopt;
  const auto* text = std::get_if<std::string>(&*value);
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

// Display name → publisher from the Uninstall keys; the first publisher seen for a name stays.
std::map<std::string, std::string> publisher_map() {
  std::map<std::string, std::string> publishers;
  const auto& host = platform::host();
  // A host without subkey listing gives an empty map, and every app then keeps an empty publisher.
  if (!host.registry_subkeys) return publishers;
  // LocalMachine is read before CurrentUser, which decides which publisher a display name found
  // under both keeps.
  for (const auto root : {platform::RegistryRoot::LocalMachine, platform::RegistryRoot::CurrentUser}) {
    for (const auto key : kUninstallKeys) {
      const auto subkeys = host.registry_subkeys(root, key);
      if (!subkeys) continue;
      for (const auto& subkey : *subkeys) {
        const auto path = fmt::format("{}\\{}", key, subkey);
        const auto name = registry_text(root, path, "DisplayName");
        const auto publisher = registry_text(root, path, "Publisher");
        // Entries lacking either value are skipped; emplace leaves a name already present
        // untouched.
        if (name && publisher) publishers.emplace(*name, *publisher);
      }
    }
  }
  return publishers;
}

// A failed run gives ok false with run_winget's error text as message. On success the message is
// the last two meaningful output lines, or the label with a fixed suffix when there are none.
OpResult run_winget_op(std::string_view id, const std::vector<std::string>& arguments, std::string_view label) {
  auto output = run_winget(arguments, kOperationTimeLimit);
  if (!output) return {.ok = false, .id = std::string(id), .message = std::move(output.error())};
  auto message = output_tail(*output, kMessageTailLines);
  if (message.empty()) message = fmt::format("{}完成", label);
  return {.ok = true, .id = std::string(id), .message = std::move(message)};
}

// The table of a listing; an output that only says nothing was found is an empty table.
std::expected<Table, std::string> listing(std::vector<std::string> arguments) {
  auto output = run_winget(arguments, kListTimeLimit);
  if (!output) return std::unexpected(std::move(output.error()));
  auto table = parse_winget_table(*output);
  // The not-found check is made only when parsing failed, so an output with a table keeps its rows
  // even if it also contains one of the phrases. A parse failure without such a phrase keeps its
  // parse error.
  if (!table && is_not_found_output(*output)) return Table{};
  return table;
}

}  // namespace

// Ranges are inclusive. Every other code point, including the byte value of an invalid sequence,
// is one column wide; zero-width and combining marks also count one.
int display_width(char32_t code) {
  const auto in = [code](char32_t low, char32_t high) { return code >= low && code <= high; };
  const bool wide = in(0x1100, 0x115F) || in(0x2E80, 0xA4CF) || in(0xAC00, 0xD7A3) || in(0xF900, 0xFAFF) ||
                    in(0xFE30, 0xFE4F) || in(0xFF00, 0xFF60) || in(0xFFE0, 0xFFE6) || in(0x20000, 0x3FFFD);
  return wide ? 2 : 1;
}

std::expected<std::string, std::string> run_winget(const std::vector<std::string>& arguments,
                                                   std::chrono::milliseconds limit) {
  // The arguments go to the host's run as a list with `limit` as its time limit, never through a
  // shell.
  const auto outcome = platform::host().run(
      platform::RunRequest{.program = std::string(kWingetProgram), .arguments = arguments, .time_limit = limit});
  if (!outcome) {
    // The limit is reported in whole seconds, rounded down: 600000 ms gives 600.
    if (outcome.error().stopped_at_limit) {
      return std::unexpected(fmt::format("winget 运行超过 {} 秒，已停止", limit.count() / 1000));
    }
    return std::unexpected(fmt::format("winget 执行失败（可能未安装应用安装器）: {}", outcome.error().text));
  }
  auto standard_output = without_overdrawn_text(lossy_utf8(outcome->standard_output));
  // Only exit code 0 gives the output. For any other code, standard error is cleaned the same way
  // and appended directly after standard output. The last three meaningful lines of that
  // combination follow the exit code in the error.
  if (outcome->exit_code == 0) return standard_output;
  const auto standard_error = without_overdrawn_text(lossy_utf8(outcome->standard_error));
  return std::unexpected(fmt::format("winget 退出码 {}：{}", outcome->exit_code,
                                     output_tail(standard_output + standard_error, kErrorTailLines)));
}

// Lines are trimmed before both checks, so indented spinner frames are dropped too. With five
// meaningful lines and count 2, first is 3 and the fourth and fifth lines are joined. With fewer
// lines than count all are kept; with none the result is empty.
std::string output_tail(std::string_view text, std::size_t count) {
  std::vector<std::string_view> meaningful;
  for (const auto line : split_lines(text)) {
    const auto trimmed = text::trim(line);
    if (trimmed.empty() || only_spinner_characters(trimmed)) continue;
    meaningful.push_back(trimmed);
  }
  const auto first = meaningful.size() > count ? meaningful.size() - count : 0;
  std::string joined;
  for (auto i = first; i < meaningful.size(); ++i) {
    if (i > first) joined += " / ";
    joined += meaningful[i];
  }
  return joined;
}

// A case-sensitive substring search over the whole output, in English and Chinese wording.
bool is_not_found_output(std::string_view text) {
  constexpr std::array<std::string_view, 7> kPhrases = {
      "No installed package", "No applicable upgrade", "No package found", "找不到", "没有安装", "没有适用", "未找到"};
  return std::ranges::any_of(kPhrases, [&](std::string_view phrase) { return text.contains(phrase); });
}

// Leading byte order marks are removed and each line again keeps only its last drawn text, so text
// from any source is cleaned the same way as run_winget's.
std::expected<Table, std::string> parse_winget_table(std::string_view text) {
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::vector<std::string_view> lines;
  for (const auto line : split_lines(text)) lines.push_back(after_last_carriage_return(line));

  // The first separator-like line wins. The header is the nearest non-blank line above it, with
  // blank lines in between stepped over; a separator with only blank lines above it leaves no
  // header.
  const auto separator = std::ranges::find_if(lines, is_separator);
  if (separator == lines.end()) {
    return std::unexpected(fmt::format("winget 输出解析失败（未找到表头）：{}", output_tail(text, kErrorTailLines)));
  }
  auto header_at = separator;
  while (header_at != lines.begin() && is_blank(*std::prev(header_at))) --header_at;
  if (header_at == lines.begin()) {
    return std::unexpected(fmt::format("winget 输出解析失败（表头为空）：{}", output_tail(text, kErrorTailLines)));
  }
  const auto header = *std::prev(header_at);

  // Name, Id and Version are required, while Available and Source are added only when present.
  // Sorting puts the starts in header order and unique drops columns sharing a start, so cells
  // follow the header left to right rather than the order of these lookups.
  const auto name = column_start(header, {"Name", "名称"});
  if (!name) return std::unexpected(fmt::format("winget 表头缺少名称列：{}", header));
  const auto id = column_start(header, {"Id", "ID", "标识符", "标识"});
  if (!id) return std::unexpected(fmt::format("winget 表头缺少 ID 列：{}", header));
  const auto version = column_start(header, {"Version", "版本"});
  if (!version) return std::unexpected(fmt::format("winget 表头缺少版本列：{}", header));
  std::vector<std::size_t> starts = {*name, *id, *version};
  if (const auto available = column_start(header, {"Available", "可用"})) starts.push_back(*available);
  if (const auto source = column_start(header, {"Source", "源"})) starts.push_back(*source);
  std::ranges::sort(starts);
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

  Table table;
  for (auto line = std::next(separator); line != lines.end(); ++line) {
    // The table ends at the first blank line: what follows (a second table of pinned packages, notes) is
    // no row of this one.
    if (is_blank(*line)) break;
    std::vector<std::string> cells(starts.size());
    std::size_t width = 0;
    // Each code point goes to the last column whose start is at or before the column where the
    // point begins. With starts {0, 7, 14}, a point at column 9 lands in cell 1 and one at column
    // 14 in cell 2. Text left of the first start goes to cell 0, and everything past the last
    // start joins the last cell.
    for (std::size_t at = 0; at < line->size();) {
      const auto point = code_point_at(*line, at);
      std::size_t cell = 0;
      while (cell + 1 < starts.size() && starts[cell + 1] <= width) ++cell;
      cells[cell].append(line->substr(at, point.length));
      width += static_cast<std::size_t>(display_width(point.code));
      at += point.length;
    }
    for (auto& cell : cells) cell = std::string(text::trim(cell));
    // Rows with an empty first or second cell are dropped. So are all rows when fewer than three
    // distinct column starts remain after unique.
    if (cells.size() < 3 || cells[0].empty() || cells[1].empty()) continue;
    table.push_back(std::move(cells));
  }
  return table;
}

// Checks bytes, not code points, so any non-ASCII byte fails.
bool is_valid_id_part(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdPartBytes) return false;
  const auto ascii_alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!ascii_alnum(text.front())) return false;
  return std::ranges::all_of(text.substr(1), [&](char c) { return ascii_alnum(c) || c == '.' || c == '-' || c == '_'; });
}

// Checks code points, so non-ASCII letters pass and only C0 controls, DEL and the 0x80 to 0x9F
// range are refused. An invalid byte is judged by its own value, so a stray byte in 0x80 to 0x9F
// is refused and other stray bytes pass.
std::optional<std::string> refused_operation_id(std::string_view id) {
  const auto refused = [&] { return fmt::format("「{}」不是可操作的 winget 包 ID", id); };
  if (id.empty() || id.size() > kMaxOperationIdBytes || id.starts_with('-') || id.ends_with(kEllipsis)) {
    return refused();
  }
  for (std::size_t at = 0; at < id.size();) {
    const auto point = code_point_at(id, at);
    if (point.code < 0x20 || (point.code >= 0x7F && point.code <= 0x9F)) return refused();
    at += point.length;
  }
  return std::nullopt;
}

// Stricter than refused_operation_id: the id must split at its first '.' into two valid parts.
// "Pub.App.Tools" gives "Pub" and "App.Tools", both valid, while ".App", "Pub." and "Pub" fail. A
// given version must itself be a valid part, which also keeps it from starting with '-'.
OpResult install_package(std::string_view id, const std::optional<std::string>& version) {
  const auto dot = id.find('.');
  if (id.size() > kMaxInstallIdBytes || dot == std::string_view::npos || !is_valid_id_part(id.substr(0, dot)) ||
      !is_valid_id_part(id.substr(dot + 1))) {
    return {.ok = false, .id = std::string(id), .message = fmt::format("「{}」不是合法的 winget 包 ID（应为 发布者.包名）", id)};
  }
  if (version && !is_valid_id_part(*version)) {
    return {.ok = false,
            .id = std::string(id),
            .message = fmt::format("「{}」不是合法的版本号（只允许字母数字与 ._-）", *version)};
  }
  std::vector<std::string> arguments = {"install",
                                        "--id",
                                        std::string(id),
                                        "--exact",
                                        "--silent",
                                        "--accept-package-agreements",
                                        "--accept-source-agreements",
                                        "--disable-interactivity"};
  // --version and its value are appended only when a version was given, after the fixed flags.
  if (version) {
    arguments.emplace_back("--version");
    arguments.push_back(*version);
  }
  return run_winget_op(id, arguments, "安装");
}

OpResult uninstall_package(std::string_view id) {
  // Uninstall and upgrade are guarded only by refused_operation_id, so ids not of the
  // publisher.name form still pass.
  if (auto refused = refused_operation_id(id)) return {.ok = false, .id = std::string(id), .message = *refused};
  return run_winget_op(id,
                       {"uninstall", "--id", std::string(id), "--exact", "--silent", "--accept-source-agreements",
                        "--disable-interactivity"},
                       "卸载");
}

OpResult upgrade_package(std::string_view id) {
  if (auto refused = refused_operation_id(id)) return {.ok = false, .id = std::string(id), .message = *refused};
  // Unlike uninstall, upgrade also passes --accept-package-agreements.
  return run_winget_op(id,
                       {"upgrade", "--id", std::string(id), "--exact", "--silent", "--accept-package-agreements",
                        "--accept-source-agreements", "--disable-interactivity"},
                       "升级");
}

std::expected<std::vector<UpgradeItem>, std::string> list_upgrades() {
  // A row needs more than three cells to carry an offered version. Cells 0 to 3 are taken by
  // position as name, id, installed and offered version.
  auto table = listing({"upgrade", "--accept-source-agreements", "--disable-interactivity"});
  if (!table) return std::unexpected(std::move(table.error()));
  std::vector<UpgradeItem> items;
  for (auto& row : *table) {
    if (row.size() <= 3) continue;
    items.push_back({.id = std::move(row[1]), .name = std::move(row[0]), .version = std::move(row[2]),
                     .available = std::move(row[3])});
  }
  return items;
}

std::expected<std::vector<InstalledApp>, std::string> list_installed_software() {
  auto table = listing({"list", "--accept-source-agreements", "--disable-interactivity"});
  if (!table) return std::unexpected(std::move(table.error()));
  // The registry and the keyword list are read once per listing. Publishers are matched by exact
  // display name, so a name cut short in the table finds none. An app is suspicious when its name
  // or its id matches any keyword.
  const auto publishers = publisher_map();
  const auto keywords = security_intel::suspicious_keywords();
  std::vector<InstalledApp> apps;
  for (auto& row : *table) {
    if (row.size() < 3 || row[0].empty() || row[1].empty()) continue;
    InstalledApp app{.id = std::move(row[1]), .name = std::move(row[0]), .version = std::move(row[2])};
    if (const auto found = publishers.find(app.name); found != publishers.end()) app.publisher = found->second;
    app.suspicious = security_intel::matches_any_keyword(app.name, keywords) ||
                     security_intel::matches_any_keyword(app.id, keywords);
    apps.push_back(std::move(app));
  }
  return apps;
}

WingetStatus winget_status() {
  const auto& has_winget = platform::host().has_windows_package_manager;
  // An empty has_windows_package_manager function counts the same as one answering false:
  // unsupported, and winget is not run.
  if (!has_winget || !has_winget()) return {.supported = false, .available = false, .version = std::nullopt};
  const auto output = run_winget({"--version"}, kStatusTimeLimit);
  // A failed or timed-out version run is supported but unavailable; an empty trimmed output, with
  // byte order marks removed, is unavailable too.
  if (!output) return {.supported = true, .available = false, .version = std::nullopt};
  auto version = text::trim(*output);
  while (version.starts_with(kByteOrderMark)) version.remove_prefix(kByteOrderMark.size());
  return {.supported = true, .available = !version.empty(), .version = std::string(version)};
}

// Every command here runs on the async path. The operations read `id`, and for install an optional
// `version`, straight from the arguments and leave checking their values to the functions above.
void add_software_commands(ui::CommandBodies& bodies) {
  using ui::Args;
  using ui::Result;
  using App = const shell::AppHandle&;
  // The version question may wait out its whole time limit: it runs on the blocking pool like the others.
  bodies.add_async("winget_status", {.work = [](const Args&, App) -> Result { return json::write(winget_status()); }});
  bodies.add_async("winget_list_installed",
                   {.work = [](const Args&, App) -> Result { return ui::answer_of(list_installed_software()); }});
  bodies.add_async("winget_list_upgrades",
                   {.work = [](const Args&, App) -> Result { return ui::answer_of(list_upgrades()); }});
  bodies.add_async("winget_upgrade_one",
                   {.work = [](const Args& args, App) -> Result { return json::write(upgrade_package(args.text("id"))); }});
  bodies.add_async("winget_uninstall_one", {.work = [](const Args& args, App) -> Result {
                     return json::write(uninstall_package(args.text("id")));
                   }});
  bodies.add_async("winget_install_one", {.work = [](const Args& args, App) -> Result {
                     return json::write(install_package(args.text("id"), args.optional_text("version")));
                   }});
}

}  // namespace quillfen::software

/*
 * Gathers everything that starts automatically: the user and machine Run keys, the user and common
 * Startup folders, scheduled tasks outside \Microsoft, and auto-start services whose path is
 * outside \Windows\. Each reader appends items to one StartupScan, or adds a note when its source
 * cannot be read. scan_startup then marks common applications and third-party entries and grades
 * severity by how many items there are. treat_startup runs a fresh scan and picks the items that
 * are neither common nor trusted. It disables each one by its source only after writing a backup
 * value under the HKCU backup key, and for services it only gives advice.
 */
#include "repair/m1_startup.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acl.h"
#include "log.h"
#include "platform/platform.h"
#include "platform/powershell.h"
#include "state_file.h"
#include "text.h"

namespace quillfen::repair {

namespace fs = std::filesystem;

// Drops disabled tasks and tasks whose TaskPath starts with \Microsoft, and emits compressed JSON
// with Name, Path, State and Author. The UTF-8 output encoding keeps non-ASCII task names intact
// when the JSON is decoded.
const std::string_view kScheduledTasksScript =
    "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; Get-ScheduledTask | Where-Object { $_.State -ne "
    "'Disabled' -and $_.TaskPath -notlike '\\Microsoft*' } | ForEach-Object { [PSCustomObject]@{ Name=$_.TaskName; "
    "Path=$_.TaskPath; State=$_.State.ToString(); Author=$_.Author } } | ConvertTo-Json -Compress";
// Keeps only services with StartMode Auto and a non-empty PathName that does not contain
// \Windows\; DisplayName and PathName feed read_services.
const std::string_view kServicesScript =
    "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; Get-CimInstance Win32_Service | Where-Object { "
    "$_.StartMode -eq 'Auto' -and $_.PathName -and $_.PathName -notlike '*\\Windows\\*' } | Select-Object Name, "
    "DisplayName, PathName | ConvertTo-Json -Compress";
// The task comes in through two variables and is compared with -ceq, which takes no wildcards: a name such
// as "[a]" or one holding quotes selects only the task of exactly that name and is never script text.
const std::string_view kDisableTaskScript =
    "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; $t = Get-ScheduledTask -ErrorAction Stop | "
    "Where-Object { $_.TaskName -ceq $env:QUILLFEN_TASK_NAME -and $_.TaskPath -ceq $env:QUILLFEN_TASK_PATH } | "
    "Select-Object -First 1; if ($null -eq $t) { exit 1 }; $s = $t.State.ToString(); $t | Disable-ScheduledTask "
    "-ErrorAction Stop | Out-Null; $s";

namespace {

// Matched as substrings of lowercased text, so every entry is lowercase, and short words match
// inside longer names: "intellij" contains "intel", so IntelliJ counts as trusted.
constexpr std::array<std::string_view, 34> kTrustedWords = {
    "microsoft", "windows",  "defender", "quillfen", "kelpwise", "security",    "antivirus",   "malware",
    "360safe",   "360sd",    "qqpctray", "huorong",  "kaspersky", "norton",     "mcafee",      "avast",
    "avg",       "eset",     "bitdefender", "rising", "sophos",   "f-secure",    "trendmicro",  "sentinelone",
    "crowdstrike", "intel",  "nvidia",   "amd",      "realtek",   "synaptics",   "onedrive",    "conexant",
    "dolby",     "intelrapidstorage"};
// Checked only against the command, never the name.
constexpr std::array<std::string_view, 3> kSystemPathFragments = {"system32", "syswow64", "\\windows\\"};
// Matched case-sensitively against the raw name, which is why both "Quillfen" and "quillfen"
// appear; as substrings, "Edge" also matches "EdgeUpdate".
constexpr std::array<std::string_view, 24> kCommonApps = {
    "WeChat", "DingTalk", "Feishu", "QQ",     "TIM",    "Spotify",  "Discord",  "Steam",
    "EpicGamesLauncher", "OneDrive", "Dropbox", "坚果云", "VS Code", "Cursor", "IntelliJ", "PyCharm",
    "Chrome", "Edge",     "Firefox", "Brave",  "Quillfen", "quillfen", "Kelpwise", "kelpwise"};

// Fewer than 16 items grades low and undetected, 16 to 30 grades medium, and 31 or more grades
// high.
constexpr std::uint32_t kMediumItems = 16;
constexpr std::uint32_t kHighItems = 31;
// The floor boot_estimate never goes below.
constexpr std::uint32_t kFastestBootSeconds = 15;

// Lowers ASCII letters only; bytes of 0x80 and above pass through unchanged, so multibyte UTF-8
// names stay intact.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// False when the words container is empty; any single substring hit is enough.
bool contains_any(std::string_view text, auto const& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// Both flags start false because they are filled in only after every source has been read.
void add_item(StartupScan& scan, std::string name, std::string command, std::string author, StartupSource source) {
  scan.items.push_back(StartupItem{.name = std::move(name),
                                   .command = std::move(command),
                                   .author = std::move(author),
                                   .is_common_app = false,
                                   .third_party = false,
                                   .source = source});
}

// Only string values become items: the value name becomes the item name and the data becomes the
// command; DWORD or binary values are skipped. When the read fails, a note naming the hive is
// added and scanning goes on with the other sources.
void read_run_key(StartupScan& scan, platform::RegistryRoot root, StartupSource source, std::string_view hive) {
  const auto values = platform::host().registry_values(root, kRunKey);
  if (!values) {
    scan.notes.push_back(fmt::format("注册表 {} Run 键读取失败（已跳过）：{}", hive, values.error()));
    return;
  }
  for (const auto& [name, value] : *values) {
    if (const auto* text = std::get_if<std::string>(&value)) add_item(scan, name, *text, {}, source);
  }
}

// Builds <base>\Microsoft\Windows\Start Menu\Programs\<last>. A missing variable adds the caller's
// message as a note.
void read_startup_folder(StartupScan& scan, std::string_view variable, std::string_view last, std::string_view missing) {
  const auto base = platform::host().env(variable);
  if (!base) {
    scan.notes.push_back(std::string(missing));
    return;
  }
  const fs::path folder = fs::path(*base) / "Microsoft" / "Windows" / "Start Menu" / "Programs" / last;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) {
    scan.notes.push_back(fmt::format("启动文件夹 {} 枚举失败（已跳过）：{}", folder.string(), error.message()));
    return;
  }
  // An error part-way through ends the loop without a note, and the items already added stay.
  for (fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    std::error_code ignored;
    // symlink_status makes symbolic links and directories fail the regular-file test, so they are
    // skipped.
    if (!fs::is_regular_file(it->symlink_status(ignored))) continue;
    const fs::path& path = it->path();
    // The extension is lowered and its dot removed: "App.LNK" gives "lnk". A name without an
    // extension gives an empty string and is skipped.
    std::string extension = lower(path.extension().string());
    if (!extension.empty()) extension.erase(0, 1);
    if (extension != "lnk" && extension != "exe" && extension != "bat" && extension != "cmd") continue;
    std::string stem = path.stem().string();
    add_item(scan, stem.empty() ? "unknown" : stem, path.string(), {}, StartupSource::StartupFolder);
  }
}

// A text field that may be null or missing; anything else means the record does not decode.
bool optional_text(const nlohmann::json& item, const char* key, std::string& out) {
  const auto found = item.find(key);
  if (found == item.end() || found->is_null()) return true;
  if (!found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

// Skips any record that is not an object or has no string Name, and any record whose Path, State
// or Author is present but not a string. The command is Path followed by Name, for example
// "\Vendor\" and "Update" give "\Vendor\Update".
void read_tasks(StartupScan& scan) {
  const auto output = platform::run_powershell(kScheduledTasksScript);
  if (!output) {
    scan.notes.emplace_back("计划任务扫描失败（PowerShell 不可用或无权限，已跳过）");
    return;
  }
  for (const auto& item : platform::ps_json_items(*output)) {
    if (!item.is_object() || !item.contains("Name") || !item["Name"].is_string()) continue;
    std::string path;
    std::string state;
    std::string author;
    // Tells a missing or null Path, which is replaced by "\", apart from an empty-string Path,
    // which leaves the bare name.
    bool has_path = item.contains("Path") && !item["Path"].is_null();
    if (!optional_text(item, "Path", path) || !optional_text(item, "State", state) ||
        !optional_text(item, "Author", author)) {
      continue;
    }
    const std::string name = item["Name"].get<std::string>();
    const std::string full = fmt::format("{}{}", has_path ? path : std::string("\\"), name);
    // The script excludes only paths that begin with \Microsoft; this also drops tasks by a
    // Microsoft author and paths holding \microsoft anywhere, in any case.
    if (lower(author).find("microsoft") != std::string::npos || lower(full).find("\\microsoft") != std::string::npos) {
      continue;
    }
    add_item(scan, name, full, author, StartupSource::ScheduledTask);
  }
}

// The display name is preferred over the service name, and a null PathName leaves the command
// empty.
void read_services(StartupScan& scan) {
  const auto output = platform::run_powershell(kServicesScript);
  if (!output) {
    scan.notes.emplace_back("服务扫描失败（PowerShell 不可用或无权限，已跳过）");
    return;
  }
  for (const auto& item : platform::ps_json_items(*output)) {
    if (!item.is_object() || !item.contains("Name") || !item["Name"].is_string()) continue;
    std::string display;
    std::string command;
    if (!optional_text(item, "DisplayName", display) || !optional_text(item, "PathName", command)) continue;
    std::string name = display.empty() ? item["Name"].get<std::string>() : display;
    add_item(scan, std::move(name), std::move(command), {}, StartupSource::Service);
  }
}

// A Startup-folder entry's command is its path, and every Startup folder lies below
// "Microsoft\Windows\Start Menu": its vendor can only be told from the file's own name.
bool trusted(const StartupItem& item) {
  if (item.source == StartupSource::StartupFolder) {
    return is_trusted_vendor(item.name, fs::path(item.command).filename().string());
  }
  return is_trusted_vendor(item.name, item.command);
}

// An item needs treatment only when it is neither a common application nor from a trusted vendor.
bool is_candidate(const StartupItem& item) { return !item.is_common_app && !trusted(item); }

// The backup is written first, so if it fails the Run value is never deleted. key_failed separates
// failing to open the key from failing to delete the value.
std::expected<void, std::string> disable_run_value(const StartupItem& item) {
  const bool user = item.source == StartupSource::HkcuRun;
  if (auto backup = backup_startup_value(user ? "HKCU" : "HKLM", item.name, item.command); !backup) return backup;
  const auto deleted = platform::host().registry_delete_value(
      user ? platform::RegistryRoot::CurrentUser : platform::RegistryRoot::LocalMachine, kRunKey, item.name);
  if (!deleted) {
    if (deleted.error().key_failed) return std::unexpected(fmt::format("打开 Run 键失败：{}", deleted.error().text));
    return std::unexpected(fmt::format("删除 Run 值失败：{}", deleted.error().text));
  }
  return {};
}

// Moves `from` to `to` without ever replacing a file at `to`.
std::expected<void, std::string> move_without_replacing(const fs::path& from, const fs::path& to,
                                                        std::string_view destination_text) {
  // create_hard_link fails when `to` exists, and so does copy_file with copy_options::none, so
  // neither can overwrite. The copy is used only when linking fails, for example across volumes.
  // If the source cannot be removed afterwards, both files remain and the error names where the
  // backup lies; remove returns false when the file has already gone.
  std::error_code error;
  fs::create_hard_link(from, to, error);
  if (error) {
    if (!fs::copy_file(from, to, fs::copy_options::none, error)) {
      return std::unexpected(fmt::format("备份复制失败：{}", error.message()));
    }
  }
  if (!fs::remove(from, error) || error) {
    return std::unexpected(fmt::format("移除原条目失败（备份已在 {}）：{}", destination_text,
                                       error ? error.message() : std::string("条目已不存在")));
  }
  return {};
}

// The steps run in order: ACL check, existence check, backup folder, file-name check, unique
// destination, registry backup, and only then the move. Any failure before the move leaves the
// entry in place.
std::expected<void, std::string> disable_folder_file(const StartupItem& item) {
  if (!acl::acl_check_write(item.command, acl::kModuleStartup)) {
    return std::unexpected(std::string("源路径被 ACL 策略拦截（已留痕，未做改动）"));
  }
  const fs::path source(item.command);
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(source, error))) {
    return std::unexpected(std::string("启动文件夹条目已不存在"));
  }
  // Without its own data folder the backup has nowhere safe to go; the file stays where it is.
  const auto data = state_file::data_folder_path();
  if (!data) return std::unexpected(fmt::format("创建备份目录失败：{}", data.error()));
  const fs::path folder = *data / "backup" / "startup";
  fs::create_directories(folder, error);
  if (error) return std::unexpected(fmt::format("创建备份目录失败：{}", error.message()));
  const std::string file_name = source.filename().string();
  if (file_name.empty() || !text::is_utf8(file_name)) return std::unexpected(std::string("条目文件名非法"));

  // On a clash the name gets the current Unix seconds, and then counters: "Foo.lnk" becomes
  // "Foo.lnk.1000", then "Foo.lnk.1000.1", "Foo.lnk.1000.2", each counter replacing the last
  // rather than stacking.
  fs::path destination = folder / file_name;
  if (fs::exists(fs::symlink_status(destination, error))) {
    const std::string stamped = fmt::format("{}.{}", file_name, platform::host().now_unix());
    destination = folder / stamped;
    for (std::uint32_t counter = 1; fs::exists(fs::symlink_status(destination, error)); ++counter) {
      destination = folder / fmt::format("{}.{}", stamped, counter);
    }
  }
  // Records the original path as "FOLDER::<name>" before the file moves, so a failed write leaves
  // the file untouched.
  if (auto backup = backup_startup_value("FOLDER", item.name, item.command); !backup) return backup;
  return move_without_replacing(source, destination, destination.string());
}

// The task's folder: its full path without "\" + name, followed by "\"; "\" when that leaves nothing.
std::string task_folder(const StartupItem& item) {
  const std::string suffix = fmt::format("\\{}", item.name);
  if (item.command.size() > suffix.size() && item.command.ends_with(suffix)) {
    return fmt::format("{}\\", item.command.substr(0, item.command.size() - suffix.size()));
  }
  return "\\";
}

// Name and folder reach the script only as environment values. The script prints the task's state
// from before it was disabled, and that state becomes the backup under "TASK::<folder><name>";
// empty output is recorded as "Ready". The script exits 1 when no task matches exactly.
std::expected<void, std::string> disable_task(const StartupItem& item) {
  const std::string folder = task_folder(item);
  const auto output = platform::run_powershell_with_values(
      kDisableTaskScript, {{std::string(kTaskNameVariable), item.name}, {std::string(kTaskFolderVariable), folder}});
  if (!output) return std::unexpected(std::string("禁用计划任务失败（可能需管理员权限）"));
  return backup_startup_value("TASK", fmt::format("{}{}", folder, item.name), output->empty() ? "Ready" : *output);
}

// treat_startup sends services to a separate list, so the Service case here only returns the
// advisory message.
std::expected<void, std::string> disable(const StartupItem& item) {
  switch (item.source) {
    case StartupSource::HkcuRun:
    case StartupSource::HklmRun: return disable_run_value(item);
    case StartupSource::StartupFolder: return disable_folder_file(item);
    case StartupSource::ScheduledTask: return disable_task(item);
    case StartupSource::Service: break;
  }
  return std::unexpected(std::string("服务项不自动禁用，仅给出建议"));
}

}  // namespace

// n is capped so that 2n + 8 cannot overflow uint32. For example, 20 items give 48 seconds, while
// 3 items give 14, which is raised to 15.
std::optional<std::uint32_t> StartupScan::boot_estimate() const {
  if (items.empty() && !notes.empty()) return std::nullopt;
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(items.size(), (UINT32_MAX - 8) / 2));
  return std::max(kFastestBootSeconds, 2 * n + 8);
}

// Trusted words are searched in both name and command, but system-path fragments only in the
// command: "C:\Windows\System32\x.exe" is trusted through "system32".
bool is_trusted_vendor(std::string_view name, std::string_view command) {
  const std::string low_name = lower(name);
  const std::string low_command = lower(command);
  return contains_any(low_name, kTrustedWords) || contains_any(low_command, kTrustedWords) ||
         contains_any(low_command, kSystemPathFragments);
}

// Case-sensitive, unlike is_trusted_vendor.
bool is_common_app(std::string_view name) { return contains_any(name, kCommonApps); }

// Trusted system entries that are not common applications still count here.
std::size_t slipped_in_count(const std::vector<StartupItem>& items) {
  return static_cast<std::size_t>(std::ranges::count_if(items, [](const StartupItem& item) { return !item.is_common_app; }));
}

// The final empty string covers a value outside the five enumerators.
std::string_view source_label(StartupSource source) {
  switch (source) {
    case StartupSource::HkcuRun: return "注册表·当前用户";
    case StartupSource::HklmRun: return "注册表·全机";
    case StartupSource::StartupFolder: return "启动文件夹";
    case StartupSource::ScheduledTask: return "计划任务";
    case StartupSource::Service: return "自启动服务";
  }
  return "";
}

// Every backup goes to the same HKCU key; the tag keeps Run, folder and task entries with equal
// names apart.
std::expected<void, std::string> backup_startup_value(std::string_view tag, std::string_view name,
                                                      std::string_view value) {
  const auto written = platform::host().registry_write_text(platform::RegistryRoot::CurrentUser, kStartupBackupKey,
                                                            fmt::format("{}::{}", tag, name), value);
  if (!written) {
    if (written.error().key_failed) return std::unexpected(fmt::format("创建备份键失败：{}", written.error().text));
    return std::unexpected(fmt::format("写入备份失败：{}", written.error().text));
  }
  return {};
}

// Sources are read in a fixed order, and the two flags are set only after all items are in. For
// example, 20 items grade medium, with findings of 20 items, about 48 seconds, and the non-common
// count.
StartupScan scan_startup() {
  StartupScan scan;
  read_run_key(scan, platform::RegistryRoot::CurrentUser, StartupSource::HkcuRun, "HKCU");
  read_run_key(scan, platform::RegistryRoot::LocalMachine, StartupSource::HklmRun, "HKLM");
  read_startup_folder(scan, "APPDATA", "Startup", "APPDATA 环境变量缺失，用户启动文件夹未扫描");
  read_startup_folder(scan, "PROGRAMDATA", "StartUp", "PROGRAMDATA 环境变量缺失，公共启动文件夹未扫描");
  read_tasks(scan);
  read_services(scan);
  for (auto& item : scan.items) {
    item.is_common_app = is_common_app(item.name);
    item.third_party = !trusted(item);
  }

  const auto n = static_cast<std::uint32_t>(scan.items.size());
  if (n < kMediumItems) {
    scan.scan = ModuleScan{.severity = "low", .detected = false, .findings = {}};
    return scan;
  }
  scan.scan = ModuleScan{.severity = n >= kHighItems ? "high" : "medium",
                         .detected = true,
                         .findings = {fmt::format("检测到 {} 个开机自启项", n),
                                      fmt::format("开机耗时约 {} 秒", scan.boot_estimate().value_or(kFastestBootSeconds)),
                                      fmt::format("其中 {} 个是偷偷塞的", slipped_in_count(scan.items))}};
  return scan;
}

TreatmentOutput treat_startup(bool dry_run) {
  // Scans afresh instead of taking an earlier result. The pointers collected below stay valid
  // because scan is const and its vector never changes.
  const StartupScan scan = scan_startup();
  std::vector<const StartupItem*> to_disable;
  std::vector<const StartupItem*> services;
  for (const auto& item : scan.items) {
    if (!is_candidate(item)) continue;
    (item.source == StartupSource::Service ? services : to_disable).push_back(&item);
  }
  // Everything that is common or trusted is kept.
  const std::size_t kept = scan.items.size() - to_disable.size() - services.size();

  TreatmentOutput output;
  // A dry run only lists what would happen and changes nothing.
  if (dry_run) {
    output.lines.push_back(fmt::format("试装：将禁用 {} 个偷偷塞入的第三方自启项（先备份原值，可恢复）", to_disable.size()));
    output.lines.push_back(fmt::format("保留 {} 个自启项（您常要的 / 系统与安全软件）", kept));
    for (const auto* item : to_disable) {
      output.lines.push_back(fmt::format("  · 将禁用：{}（{}）", item->name, source_label(item->source)));
    }
    for (const auto* item : services) {
      output.lines.push_back(fmt::format("  · 建议手动检查第三方服务：{}（{}）——服务不自动禁用", item->name, item->command));
    }
    if (to_disable.empty() && services.empty()) output.lines.emplace_back("当前没有可安全禁用的第三方自启项");
    return output;
  }

  std::uint32_t disabled = 0;
  std::uint32_t attempted = 0;
  for (const auto* item : to_disable) {
    ++attempted;
    // An ACL hit counts as attempted but not disabled, so it can lead to AllFailed.
    if (!acl::acl_check_process(item->name, acl::kModuleStartup)) {
      output.lines.push_back(fmt::format("跳过 {}：命中 ACL 进程黑名单（已留痕）", item->name));
      continue;
    }
    if (const auto done = disable(*item); !done) {
      output.lines.push_back(fmt::format("跳过 {}：禁用失败（{}），未做改动", item->name, done.error()));
      continue;
    }
    ++disabled;
    log::info(kStartupTarget, "[m1_startup] disabled {} ({})", item->name, source_label(item->source));
    output.lines.push_back(fmt::format("已禁用自启项：{}（{}；原值已备份，可恢复）", item->name, source_label(item->source)));
  }
  for (const auto* item : services) {
    output.lines.push_back(fmt::format("建议手动检查第三方服务：{}（{}）——服务项影响面大，请确认后自行在服务管理器中禁用",
                                       item->name, item->command));
  }
  // Seconds saved: none disabled saves 0, one saves 3, and n saves 2n, so 4 save 8.
  const std::uint32_t saved = disabled == 0 ? 0 : (disabled == 1 ? 3 : 2 * disabled);
  if (disabled > 0) {
    output.lines.push_back(fmt::format("开机耗时预计减少 {} 秒", saved));
  } else if (services.empty()) {
    output.lines.emplace_back("没有可安全禁用的自启项（已全部保留或需管理员权限）");
  }
  // Metrics are set only when the estimate is known; the boot time after treatment is clamped at 0
  // instead of wrapping.
  if (const auto before = scan.boot_estimate()) {
    output.metric_before = json::Any{{"boot_seconds", *before}};
    output.metric_after = json::Any{{"boot_saved_seconds", saved},
                                    {"boot_seconds", saved > *before ? 0 : *before - saved},
                                    {"startup_items_cleaned", disabled}};
  }
  // Services alone never count as attempted, so with only services to advise on the outcome is
  // NothingToDo.
  output.outcome = disabled > 0 ? ChangeOutcome::Changed
                                : (attempted > 0 ? ChangeOutcome::AllFailed : ChangeOutcome::NothingToDo);
  return output;
}

// Each scan call reads every source again; every_source_read is true only when no note was added.
RepairModule startup_module() {
  return RepairModule{.scan =
                          [] {
                            StartupScan scan = scan_startup();
                            return ScanReport{.scan = std::move(scan.scan),
                                              .startup_items = static_cast<std::uint32_t>(scan.items.size()),
                                              .every_source_read = scan.notes.empty()};
                          },
                      .treat = treat_startup};
}

}  // namespace quillfen::repair

/*
 * Measures and cleans six fixed disk clean-up categories, finds very large files in the user's
 * folders and reports how full the system volume is. kCategories fixes the category list and its
 * order. disk_categories measures each category for the UI, and clean_disk sends each requested id
 * to its cleaner, which checks the ACL policy and deletes through delete_tree or a direct remove.
 * scan_disk and treat_disk form the repair module; the treatment cleans only the temp, browser and
 * thumbnail categories and leaves the recycle bin unconfirmed. Directory walks use error codes
 * rather than exceptions and do not follow links.
 */
#include "repair/m3_disk.h"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "acl.h"
#include "log.h"
#include "platform/platform.h"
#include "platform/powershell.h"

namespace quillfen::repair {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1073741824;
constexpr std::uint64_t kLargeFileBytes = 524288000;  // 500 MiB
constexpr std::uint64_t kLargeFileMb = 500;
// dir_usage stops counting once this many files have been seen, across all the folders it is
// given.
constexpr std::uint64_t kUsageFileCap = 500000;
// Shared by every root of one find_large_files call: entries of all kinds are counted, not just
// files.
constexpr std::uint64_t kLargeFileEntryCap = 300000;
// Applies per delete_tree call; the count is shared by all levels of one tree.
constexpr std::uint64_t kDeleteFileCap = 50000;
constexpr std::size_t kScanLargeFiles = 5;
// scan_disk keeps the 5 largest files and disk_categories keeps 10.
constexpr std::size_t kCatalogueLargeFiles = 10;

struct CategoryInfo {
  std::string_view id;
  std::string_view name;
  bool auto_safe;
  bool needs_confirm;
  std::string_view note;
};

// The order here is the order of categories in disk_categories. Only the first three are
// auto_safe, which is what treat_disk's dry run lists, and only the recycle bin needs
// confirmation.
constexpr std::array<CategoryInfo, 6> kCategories = {{
    {"temp", "系统临时文件", true, false, "%TEMP% 与 Windows\\Temp，正在使用的文件会跳过"},
    {"browser_cache", "浏览器缓存", true, false, "只清缓存，不碰 Cookies/登录态/书签"},
    {"thumbnail_cache", "缩略图缓存", true, false, "清理后文件夹缩略图会重建，首次打开图片文件夹略慢"},
    {"win_logs", "Windows 日志", false, false, "Windows\\Logs 与错误报告队列；排查近期故障前建议先保留"},
    {"delivery_optimization", "系统更新下载缓存", false, false, "系统更新分发缓存，清理不影响已装更新"},
    {"recycle_bin", "回收站", false, true, "清空后不可恢复！请确认里面没有误删的文件"},
}};

// ASCII-only lower-casing, so that Windows file and image names compare case-insensitively.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// Uses symlink_status, so a link or junction to a folder is not a real directory; any error also
// gives false.
bool is_real_directory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(path, error));
}

// An unset or empty variable both count as absent, so no path is built on an empty root.
std::optional<fs::path> env_path(std::string_view name) {
  auto value = platform::host().env(name);
  if (!value || value->empty()) return std::nullopt;
  return fs::path(*value);
}

std::optional<fs::path> known(platform::KnownFolder folder) {
  auto path = platform::host().known_folder(folder);
  if (!path) return std::nullopt;
  return *path;
}

// Keeps candidates in order, dropping those that are not real directories.
std::vector<fs::path> existing(std::vector<fs::path> candidates) {
  std::vector<fs::path> out;
  for (auto& path : candidates) {
    if (is_real_directory(path)) out.push_back(std::move(path));
  }
  return out;
}

// Two paths name the same folder, ignoring a trailing separator.
bool same_folder(const fs::path& a, const fs::path& b) {
  // The second comparison appends a separator to both paths, so "C:\Temp" and "C:\Temp\" compare
  // equal.
  return a.lexically_normal().string() == b.lexically_normal().string() ||
         (a.lexically_normal() / "").string() == (b.lexically_normal() / "").string();
}

// image is the executable name used to tell whether the browser is running.
struct BrowserCache {
  std::string_view name;
  std::string_view image;
  std::vector<fs::path> folders;
  bool running = false;
};

// Only profile folders named "Default", "Guest Profile" or "Profile …" are looked at. A missing or
// unreadable user-data folder stops the loop and yields no paths.
std::vector<fs::path> chromium_caches(const fs::path& user_data) {
  std::vector<fs::path> out;
  std::error_code error;
  for (fs::directory_iterator it(user_data, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name != "Default" && name != "Guest Profile" && !name.starts_with("Profile ")) continue;
    if (!is_real_directory(it->path())) continue;
    for (const char* cache : {"Cache", "Code Cache", "GPUCache"}) {
      if (is_real_directory(it->path() / cache)) out.push_back(it->path() / cache);
    }
  }
  return out;
}

std::vector<fs::path> firefox_caches(const fs::path& profiles) {
  std::vector<fs::path> out;
  std::error_code error;
  for (fs::directory_iterator it(profiles, error), end; !error && it != end; it.increment(error)) {
    if (is_real_directory(it->path()) && is_real_directory(it->path() / "cache2")) out.push_back(it->path() / "cache2");
  }
  return out;
}

// Indexes 0, 1 and 2 are fixed as Chrome, Edge and Firefox by the initializer. Firefox profiles
// under roaming data are added only when not already found under local data.
std::vector<BrowserCache> browser_caches() {
  std::vector<BrowserCache> browsers{{"Chrome", "chrome.exe", {}, false}, {"Edge", "msedge.exe", {}, false},
                                     {"Firefox", "firefox.exe", {}, false}};
  if (const auto local = known(platform::KnownFolder::LocalAppData)) {
    browsers[0].folders = chromium_caches(*local / "Google" / "Chrome" / "User Data");
    browsers[1].folders = chromium_caches(*local / "Microsoft" / "Edge" / "User Data");
    // Firefox keeps its cache below the local profile folder.
    browsers[2].folders = firefox_caches(*local / "Mozilla" / "Firefox" / "Profiles");
  }
  if (const auto roaming = known(platform::KnownFolder::RoamingAppData)) {
    for (auto& folder : firefox_caches(*roaming / "Mozilla" / "Firefox" / "Profiles")) {
      if (std::find(browsers[2].folders.begin(), browsers[2].folders.end(), folder) == browsers[2].folders.end()) {
        browsers[2].folders.push_back(std::move(folder));
      }
    }
  }
  // A zero interval is enough here, because only names are needed. If listing fails, every browser
  // stays marked as not running.
  if (const auto list = platform::host().processes(std::chrono::milliseconds(0))) {
    for (auto& browser : browsers) {
      browser.running = std::any_of(list->begin(), list->end(),
                                    [&](const auto& p) { return lower(p.name) == lower(browser.image); });
    }
  }
  return browsers;
}

struct ThumbnailFile {
  fs::path path;
  std::uint64_t size = 0;
};

// Takes only regular files directly in the Explorer folder whose lower-cased name starts with
// "thumbcache_" or "iconcache_" and ends in ".db".
std::vector<ThumbnailFile> thumbnail_files() {
  std::vector<ThumbnailFile> out;
  const auto local = known(platform::KnownFolder::LocalAppData);
  if (!local) return out;
  std::error_code error;
  for (fs::directory_iterator it(*local / "Microsoft" / "Windows" / "Explorer", error), end; !error && it != end;
       it.increment(error)) {
    std::error_code status_error;
    if (!fs::is_regular_file(it->symlink_status(status_error))) continue;
    const std::string name = lower(it->path().filename().string());
    if (!(name.starts_with("thumbcache_") || name.starts_with("iconcache_")) || !name.ends_with(".db")) continue;
    out.push_back({it->path(), it->file_size(status_error)});
  }
  return out;
}

std::vector<fs::path> log_folders() {
  std::vector<fs::path> out;
  if (const auto root = env_path("SystemRoot")) out.push_back(*root / "Logs");
  if (const auto data = env_path("ProgramData")) {
    out.push_back(*data / "Microsoft" / "Windows" / "WER" / "ReportQueue");
    out.push_back(*data / "Microsoft" / "Windows" / "WER" / "ReportArchive");
  }
  return existing(std::move(out));
}

std::vector<fs::path> delivery_folders() {
  std::vector<fs::path> out;
  if (const auto data = env_path("ProgramData")) out.push_back(*data / "Microsoft" / "Windows" / "DeliveryOptimization" / "Cache");
  return existing(std::move(out));
}

// Only mount points starting with a drive letter and colon count: "D:\" gives "D:\$Recycle.Bin",
// while a mount such as "/" is skipped.
std::vector<fs::path> recycle_folders() {
  std::vector<fs::path> out;
  for (const auto& volume : platform::host().disk_volumes()) {
    const std::string& mount = volume.mount_point;
    if (mount.size() >= 2 && std::isalpha(static_cast<unsigned char>(mount[0])) && mount[1] == ':') {
      out.push_back(fs::path(mount.substr(0, 2) + "\\") / "$Recycle.Bin");
    }
  }
  return existing(std::move(out));
}

// Browser and thumbnail caches have their own finders, so they, like unknown ids, give no folders
// here.
std::vector<fs::path> category_folders(std::string_view id) {
  if (id == "temp") return temp_folders();
  if (id == "win_logs") return log_folders();
  if (id == "delivery_optimization") return delivery_folders();
  if (id == "recycle_bin") return recycle_folders();
  return {};
}

// Iterative depth-first search bounded by kLargeFileEntryCap through visited. Links are not
// descended into, because symlink_status reports them as links, not directories. Files of at least
// 500 MiB are recorded with their size truncated to whole MiB.
void walk_large(const fs::path& root, std::uint64_t& visited, std::vector<LargeFile>& found) {
  std::vector<fs::path> pending{root};
  while (!pending.empty() && visited < kLargeFileEntryCap) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    std::vector<fs::path> subfolders;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      // Counted before any check, so unreadable entries still use up the budget.
      if (++visited > kLargeFileEntryCap) return;
      std::error_code status_error;
      const auto status = it->symlink_status(status_error);
      if (status_error) continue;
      if (fs::is_directory(status)) {
        subfolders.push_back(it->path());
      } else if (fs::is_regular_file(status)) {
        const auto size = it->file_size(status_error);
        if (!status_error && size >= kLargeFileBytes) found.push_back({it->path().string(), size / kMiB});
      }
    }
    // Depth first, in listing order.
    for (auto sub = subfolders.rbegin(); sub != subfolders.rend(); ++sub) pending.push_back(std::move(*sub));
  }
}

// A category's result with the number of emptied sub-folders removed, which only the log tells.
struct Cleaned {
  CleanResult result;
  std::uint64_t folders_removed = 0;
};

// A running browser is skipped as a whole. A folder that fails the ACL write check is skipped
// without any note. The note joins the cleaned, skipped and busy-file parts in that order.
Cleaned clean_browsers() {
  Cleaned cleaned_caches;
  CleanResult& result = cleaned_caches.result;
  result = CleanResult{.id = "browser_cache", .name = std::string(category_name("browser_cache")), .freed_bytes = 0,
                     .files_removed = 0, .note = {}};
  std::vector<std::string> cleaned;
  std::vector<std::string> skipped;
  std::uint64_t failures = 0;
  for (const auto& browser : browser_caches()) {
    if (browser.folders.empty()) continue;
    if (browser.running) {
      skipped.emplace_back(browser.name);
      continue;
    }
    cleaned.emplace_back(browser.name);
    for (const auto& folder : browser.folders) {
      if (!acl::acl_check_write(folder.string(), acl::kModuleDisk)) continue;
      const auto counts = delete_tree(folder);
      result.freed_bytes += counts.bytes_freed;
      result.files_removed += counts.files_removed;
      cleaned_caches.folders_removed += counts.folders_removed;
      failures += counts.failures;
    }
  }
  std::vector<std::string> parts;
  if (!cleaned.empty()) parts.push_back(fmt::format("已清理 {}", fmt::join(cleaned, "、")));
  if (!skipped.empty()) parts.push_back(fmt::format("{} 正在运行，已跳过（关闭浏览器后可再清）", fmt::join(skipped, "、")));
  if (failures > 0) parts.push_back(fmt::format("{} 个文件被占用，已安全跳过", failures));
  // Reached only when no browser had any cache folder at all.
  if (cleaned.empty() && skipped.empty()) parts.emplace_back("未找到浏览器缓存目录");
  result.note = fmt::format("{}", fmt::join(parts, "；"));
  return cleaned_caches;
}

// Cache databases are removed one by one rather than through delete_tree. A failed ACL check and a
// failed remove (often a file held open by Explorer) both count as skipped.
CleanResult clean_thumbnails() {
  CleanResult result{.id = "thumbnail_cache", .name = std::string(category_name("thumbnail_cache")), .freed_bytes = 0,
                     .files_removed = 0, .note = {}};
  const auto files = thumbnail_files();
  if (files.empty()) {
    result.note = "未找到缩略图缓存，跳过";
    return result;
  }
  std::uint64_t skipped = 0;
  for (const auto& file : files) {
    std::error_code error;
    if (!acl::acl_check_write(file.path.string(), acl::kModuleDisk) || !fs::remove(file.path, error)) {
      ++skipped;
      continue;
    }
    ++result.files_removed;
    result.freed_bytes += file.size;
  }
  if (skipped > 0) result.note = fmt::format("{} 个缓存被资源管理器占用，已跳过", skipped);
  return result;
}

// Nothing happens without confirmation. If the ACL policy blocks any one recycle folder, the whole
// category is skipped before anything runs.
CleanResult clean_recycle_bin(bool confirmed) {
  CleanResult result{.id = "recycle_bin", .name = std::string(category_name("recycle_bin")), .freed_bytes = 0,
                     .files_removed = 0, .note = {}};
  if (!confirmed) {
    result.note = "清空回收站不可恢复，需要明确确认后才执行（本次未确认，已跳过）";
    return result;
  }
  const auto folders = recycle_folders();
  for (const auto& folder : folders) {
    if (!acl::acl_check_write(folder.string(), acl::kModuleDisk)) {
      result.note = "回收站目录被 ACL 策略拦截，已跳过（可联系管理员调整策略）";
      return result;
    }
  }
  // The clear command does not report what it removed, so usage is measured before and after, and
  // the difference is taken as the result.
  const auto [files_before, bytes_before] = dir_usage(folders);
  const auto outcome = platform::host().run(platform::RunRequest{
      .program = std::string(platform::kPowerShellProgram),
      .arguments = {"-NoProfile", "-NonInteractive", "-Command", "Clear-RecycleBin -Force -ErrorAction SilentlyContinue"},
      .extra_environment = {},
      .time_limit = platform::kScriptTimeLimit});
  const auto [files_after, bytes_after] = dir_usage(folders);
  // Clamped at zero, in case the bin grew during the run (before 10 files, after 12 gives 0).
  result.files_removed = files_before > files_after ? files_before - files_after : 0;
  result.freed_bytes = bytes_before > bytes_after ? bytes_before - bytes_after : 0;
  // The note depends only on the command's exit code, not on whether anything was freed.
  result.note = outcome && outcome->exit_code == 0 ? "回收站已清空（不可恢复）"
                                                   : "清空命令执行失败（可能无权限），请尝试手动右键回收站清空";
  return result;
}

}  // namespace

// An unknown id gets a fixed "unknown category" label rather than an empty name.
std::string_view category_name(std::string_view id) {
  for (const auto& category : kCategories) {
    if (category.id == id) return category.name;
  }
  return "未知类别";
}

// The process's temporary folder is taken when its path, lower-cased, says "temp": a remote-desktop
// session's `…\Temp\2` is one, while `/tmp` is shared by every user and program of the machine and is
// not. A drive root, the home folder or a folder of the user's content never is, so that a misset
// variable cannot turn "Templates" or a whole disk into clean-up material.
std::vector<fs::path> temp_folders() {
  std::vector<fs::path> out;
  if (const auto temp = known(platform::KnownFolder::Temp)) {
    const fs::path path = temp->lexically_normal();
    bool accepted = lower(path.string()).find("temp") != std::string::npos;
    // Empty paths and drive roots are refused, whether or not they carry a trailing separator.
    if (path.empty() || same_folder(path, path.root_path()) || path == path.root_path()) accepted = false;
    if (const auto home = known(platform::KnownFolder::Profile); home && same_folder(path, *home)) accepted = false;
    for (const auto folder : {platform::UserFolder::Desktop, platform::UserFolder::Downloads,
                              platform::UserFolder::Documents, platform::UserFolder::Pictures,
                              platform::UserFolder::Videos, platform::UserFolder::Music,
                              platform::UserFolder::Templates}) {
      if (const auto user = platform::host().user_folder(folder); user && same_folder(path, *user)) accepted = false;
    }
    // The original, un-normalized path is kept, and unlike SystemRoot\Temp it is not checked for
    // existence.
    if (accepted) out.push_back(*temp);
  }
  if (const auto root = env_path("SystemRoot"); root && is_real_directory(*root / "Temp")) out.push_back(*root / "Temp");
  return out;
}

// Returns (file count, byte total) in that order. Links are skipped, not followed. A file whose
// size cannot be read still counts toward the file count but adds no bytes.
std::pair<std::uint64_t, std::uint64_t> dir_usage(const std::vector<fs::path>& folders) {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  for (const auto& root : folders) {
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
      // Checked both before each folder and after each file, so the result never goes past
      // kUsageFileCap files.
      if (files >= kUsageFileCap) return {files, bytes};
      const fs::path folder = std::move(pending.back());
      pending.pop_back();
      std::error_code error;
      for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code status_error;
        const auto status = it->symlink_status(status_error);
        if (status_error || fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
          pending.push_back(it->path());
          continue;
        }
        const auto size = it->file_size(status_error);
        ++files;
        if (!status_error) bytes += size;
        if (files >= kUsageFileCap) return {files, bytes};
      }
    }
  }
  return {files, bytes};
}

namespace {

// Entries are read into a list before anything is deleted, so that removals cannot disturb the
// directory iteration. Once files_removed reaches kDeleteFileCap, this level and every level above
// it stop.
void delete_inside(const fs::path& folder, TreeCounts& counts) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  // An unreadable folder counts as one failure and is left as it is.
  if (error) {
    ++counts.failures;
    return;
  }
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator end; !error && it != end; it.increment(error)) entries.push_back(*it);
  for (const auto& entry : entries) {
    if (counts.files_removed >= kDeleteFileCap) return;
    std::error_code status_error;
    const auto status = entry.symlink_status(status_error);
    // Unknown entry types are counted as failures, along with links and entries whose status
    // cannot be read.
    if (status_error || fs::is_symlink(status) || status.type() == fs::file_type::unknown) {
      ++counts.failures;  // a link (or junction) stays where it is, and what it points to is never touched
      continue;
    }
    if (fs::is_directory(status)) {
      // Judged before it is emptied, which changes it: a folder goes only when it is this user's and has not
      // changed for as long as a file must not have, and then only once nothing is left in it.
      const bool may_go = !platform::host().file_in_use(entry.path());
      // Recurses first; fs::remove then succeeds only if the folder was left empty. A folder that
      // stays is not counted as a failure.
      delete_inside(entry.path(), counts);
      std::error_code remove_error;
      if (may_go && fs::remove(entry.path(), remove_error) && !remove_error) ++counts.folders_removed;
      continue;
    }
    // Sockets, pipes and devices belong to running programs; a file still in use stays too.
    if (!fs::is_regular_file(status) || platform::host().file_in_use(entry.path())) {
      ++counts.failures;
      continue;
    }
    // A file whose size cannot be read is still deleted but adds nothing to bytes_freed.
    const auto size = entry.file_size(status_error);
    std::error_code remove_error;
    if (fs::remove(entry.path(), remove_error) && !remove_error) {
      ++counts.files_removed;
      counts.bytes_freed += status_error ? 0 : size;
    } else {
      ++counts.failures;
    }
  }
}

}  // namespace

// Empties folder but never removes folder itself.
TreeCounts delete_tree(const fs::path& folder) {
  TreeCounts counts;
  delete_inside(folder, counts);
  return counts;
}

namespace {

// Folders blocked by the ACL policy are skipped, and the rest are emptied with delete_tree. When
// both happen, the blocked-folder note wins over the in-use note.
Cleaned clean_folders(std::string_view id, const std::vector<fs::path>& folders) {
  Cleaned cleaned;
  CleanResult& result = cleaned.result;
  result = CleanResult{.id = std::string(id), .name = std::string(category_name(id)), .freed_bytes = 0,
                       .files_removed = 0, .note = {}};
  if (folders.empty()) {
    result.note = "未找到对应目录，跳过";
    return cleaned;
  }
  std::uint64_t blocked = 0;
  std::uint64_t failures = 0;
  for (const auto& folder : folders) {
    if (!acl::acl_check_write(folder.string(), acl::kModuleDisk)) {
      ++blocked;
      continue;
    }
    const auto counts = delete_tree(folder);
    result.files_removed += counts.files_removed;
    result.freed_bytes += counts.bytes_freed;
    cleaned.folders_removed += counts.folders_removed;
    failures += counts.failures;
  }
  if (blocked > 0) {
    result.note = fmt::format("{} 个目录被 ACL 策略拦截已跳过（可联系管理员调整策略）", blocked);
  } else if (failures > 0) {
    result.note = fmt::format("另有 {} 个正在使用/无权限，已安全跳过", failures);
  }
  return cleaned;
}

}  // namespace

// Public form that drops the folder count, which only clean_disk logs.
CleanResult clean_dirs(std::string_view id, const std::vector<fs::path>& folders) {
  return clean_folders(id, folders).result;
}

// Duplicate roots are dropped, for example Documents and Desktop redirected to one folder, so
// nothing is walked twice. Roots that fail the ACL read check are skipped. The shared entry budget
// ends the search across all roots.
std::vector<LargeFile> find_large_files(std::size_t limit) {
  std::vector<fs::path> roots;
  for (const auto folder : {platform::UserFolder::Desktop, platform::UserFolder::Downloads,
                            platform::UserFolder::Documents, platform::UserFolder::Pictures,
                            platform::UserFolder::Videos}) {
    const auto path = platform::host().user_folder(folder);
    if (!path || !is_real_directory(*path)) continue;
    if (std::find(roots.begin(), roots.end(), *path) == roots.end()) roots.push_back(*path);
  }
  std::vector<LargeFile> found;
  std::uint64_t visited = 0;
  for (const auto& root : roots) {
    if (!acl::acl_check_read(root.string(), acl::kModuleDisk)) continue;
    walk_large(root, visited, found);
    if (visited >= kLargeFileEntryCap) break;
  }
  // Largest first; stable sorting keeps the walk order among files of equal whole-MiB size.
  std::stable_sort(found.begin(), found.end(), [](const LargeFile& a, const LargeFile& b) { return a.size_mb > b.size_mb; });
  if (found.size() > limit) found.resize(limit);
  return found;
}

DiskCleanupScan disk_categories() {
  DiskCleanupScan scan;
  for (const auto& info : kCategories) {
    CategoryStat stat{.id = std::string(info.id), .name = std::string(info.name), .size_bytes = 0, .file_count = 0,
                      .auto_safe = info.auto_safe, .needs_confirm = info.needs_confirm, .note = std::string(info.note)};
    // Only caches of browsers that are not running are measured. If any browser is running, its
    // name replaces the fixed category note.
    if (info.id == "browser_cache") {
      std::vector<fs::path> measured;
      std::vector<std::string> running;
      for (const auto& browser : browser_caches()) {
        if (browser.folders.empty()) continue;
        if (browser.running) {
          running.emplace_back(browser.name);
        } else {
          measured.insert(measured.end(), browser.folders.begin(), browser.folders.end());
        }
      }
      std::tie(stat.file_count, stat.size_bytes) = dir_usage(measured);
      if (!running.empty()) {
        stat.note = fmt::format("{} 正在运行，已跳过（关闭后可再扫）；只清缓存，不碰 Cookies/登录态/书签",
                              fmt::join(running, "、"));
      }
    } else if (info.id == "thumbnail_cache") {
      for (const auto& file : thumbnail_files()) {
        ++stat.file_count;
        stat.size_bytes += file.size;
      }
    } else {
      std::tie(stat.file_count, stat.size_bytes) = dir_usage(category_folders(info.id));
    }
    // Totals include categories that are not auto_safe, such as the recycle bin.
    scan.total_cleanable_bytes += stat.size_bytes;
    scan.categories.push_back(std::move(stat));
  }
  scan.large_files = find_large_files(kCatalogueLargeFiles);
  if (!scan.large_files.empty()) {
    scan.notes.push_back(fmt::format("发现 {} 个超过 {} MB 的大文件，建议搬到其他盘（我们只提示，不自动搬）",
                                     scan.large_files.size(), kLargeFileMb));
  }
  return scan;
}

// Ids are handled in the order given, and a repeated id is cleaned again. An id outside the six
// known categories is refused with a note and never reaches a cleaner.
CleanOutcome clean_disk(const std::vector<std::string>& ids, bool recycle_confirmed) {
  CleanOutcome outcome;
  for (const auto& id : ids) {
    Cleaned cleaned;
    if (id == "temp" || id == "win_logs" || id == "delivery_optimization") {
      cleaned = clean_folders(id, category_folders(id));
    } else if (id == "browser_cache") {
      cleaned = clean_browsers();
    } else if (id == "thumbnail_cache") {
      cleaned.result = clean_thumbnails();
    } else if (id == "recycle_bin") {
      cleaned.result = clean_recycle_bin(recycle_confirmed);
    } else {
      cleaned.result = CleanResult{.id = id, .name = "未知类别", .freed_bytes = 0, .files_removed = 0,
                                   .note = fmt::format("类别 {} 不在白名单内，拒绝执行", id)};
    }
    const CleanResult& result = cleaned.result;
    log::info(kDiskTarget, "[m3_disk] cleaned {}: {} files, {} bytes, {} folders", result.id, result.files_removed,
              result.freed_bytes, cleaned.folders_removed);
    outcome.total_freed_bytes += result.freed_bytes;
    outcome.results.push_back(std::move(cleaned.result));
  }
  return outcome;
}

DiskScan scan_disk() {
  DiskScan scan;
  scan.scan = ModuleScan{.severity = "low", .detected = false, .findings = {}};
  const auto volumes = platform::host().disk_volumes();
  // The first volume whose upper-cased mount point contains "C:" is taken as the system volume.
  auto system = std::find_if(volumes.begin(), volumes.end(), [](const platform::DiskVolume& volume) {
    std::string upper = volume.mount_point;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper.find("C:") != std::string::npos;
  });
  // This platform's system volume is the one mounted at the root.
  if (system == volumes.end()) {
    system = std::find_if(volumes.begin(), volumes.end(), [](const auto& volume) { return volume.mount_point == "/"; });
  }
  // With no such volume the scan stays "low" and not detected.
  if (system == volumes.end()) return scan;
  scan.total_gb = system->total_bytes / kGiB;
  scan.free_gb = system->available_bytes / kGiB;
  const std::uint64_t divisor = scan.total_gb == 0 ? 1 : scan.total_gb;
  // Works in whole GiB. Example: total 476 and free 40 give 436 × 100 / 476 = 91, so severity is
  // "high" and detected is true.
  scan.used_percent = scan.total_gb >= scan.free_gb ? (scan.total_gb - scan.free_gb) * 100 / divisor : 0;
  for (const auto& file : find_large_files(kScanLargeFiles)) {
    scan.large_files.push_back(fmt::format("{}（{} MB）", file.path, file.size_mb));
  }
  // Severity is set even below the 85% detection threshold; at 50% it reads "medium" but detected
  // stays false.
  scan.scan.severity = scan.used_percent < 90 ? "medium" : (scan.used_percent < 95 ? "high" : "critical");
  scan.scan.detected = scan.used_percent >= 85;
  if (scan.scan.detected) {
    scan.scan.findings = {fmt::format("C 盘剩余 {} GB", scan.free_gb), fmt::format("已用 {}%", scan.used_percent),
                          fmt::format("发现 {} 个大文件可搬迁", scan.large_files.size())};
  }
  return scan;
}

// scan_disk runs in both modes, because its large-file list is reported either way. A real run
// cleans temp, browser and thumbnail caches only, with the recycle bin left unconfirmed.
TreatmentOutput treat_disk(bool dry_run) {
  const DiskScan scan = scan_disk();
  TreatmentOutput output;
  if (dry_run) {
    output.lines.emplace_back("试装：将清理以下安全类别（正在使用的文件会自动跳过）：");
    for (const auto& category : disk_categories().categories) {
      if (!category.auto_safe) continue;
      output.lines.push_back(fmt::format("  · {}：约 {} MB（{} 个文件）{}", category.name, category.size_bytes / kMiB,
                                         category.file_count,
                                         category.note.empty() ? std::string() : fmt::format("——{}", category.note)));
    }
    output.lines.push_back(fmt::format("发现 {} 个大文件（只给搬运建议，不自动搬——搬错难以恢复）", scan.large_files.size()));
    output.lines.emplace_back("回收站/Windows 日志/更新下载缓存不自动清：请到「C 盘红了」详情页逐项勾选确认");
    return output;
  }
  const auto cleaned = clean_disk({"temp", "browser_cache", "thumbnail_cache"}, false);
  for (const auto& result : cleaned.results) {
    output.lines.push_back(fmt::format("已清理{}：删除 {} 个文件，释放约 {} MB{}", result.name, result.files_removed,
                                       result.freed_bytes / kMiB,
                                       result.note.empty() ? std::string() : fmt::format("（{}）", result.note)));
  }
  if (!scan.large_files.empty()) {
    output.lines.push_back(fmt::format("以下 {} 个大文件建议搬到其他盘（为安全不自动搬）：", scan.large_files.size()));
    for (const auto& file : scan.large_files) output.lines.push_back(fmt::format("  · {}（可在资源管理器中剪切到 D 盘）", file));
  }
  output.lines.emplace_back("回收站未自动清空：如确认无误删文件，可在清理页勾选后一键清空（不可恢复）");
  // Rounded down to MiB, so 300 KiB freed reports 0 MB while the outcome is still Changed.
  const std::uint64_t freed_mb = cleaned.total_freed_bytes / kMiB;
  if (cleaned.total_freed_bytes != 0) {
    output.lines.push_back(fmt::format("本次共释放约 {} MB", freed_mb));
  } else {
    output.lines.emplace_back("本次未释放空间（缓存文件可能都在使用中或已很干净）");
  }
  output.metric_after = json::Any{{"space_freed_mb", cleaned.total_freed_bytes != 0 ? freed_mb : 0}};
  output.outcome = cleaned.total_freed_bytes != 0 ? ChangeOutcome::Changed : ChangeOutcome::NothingToDo;
  return output;
}

RepairModule disk_module() {
  return RepairModule{.scan = [] { return ScanReport{.scan = scan_disk().scan, .startup_items = 0, .every_source_read = false}; },
                      .treat = treat_disk};
}

// Registers two UI commands. One returns the category measurements; the other cleans the ids in
// "categoryIds", passing "recycleConfirmed" as the recycle-bin confirmation.
void add_disk_commands(ui::CommandBodies& bodies) {
  bodies.add_inline("scan_disk_cleanup", [](const ui::Args&, const shell::AppHandle&) -> ui::Result {
    return json::write(disk_categories());
  });
  bodies.add_inline("clean_disk_categories", [](const ui::Args& args, const shell::AppHandle&) -> ui::Result {
    return json::write(clean_disk(args.texts("categoryIds"), args.boolean("recycleConfirmed")));
  });
}

}  // namespace quillfen::repair

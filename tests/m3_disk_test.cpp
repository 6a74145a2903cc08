/*
 * Tests disk scanning and cleaning against a host whose temp, profile and user folders point into
 * a temporary data folder. Each test sets the volumes, the running processes and the file-in-use
 * answers, and every external program run is recorded and then fails. The tests build files, links
 * and sockets, then call disk_categories, clean_disk, find_large_files, scan_disk or treat_disk.
 * They check counts, notes and what remains on disk. Some tests install this platform's real
 * file_in_use judgement through judged_for_real, so old and fresh files behave as they would for
 * real.
 */
#include "repair/m3_disk.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "platform/platform.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace quillfen::repair {
namespace {

namespace fs = std::filesystem;
using platform::KnownFolder;
using platform::UserFolder;

constexpr std::uint64_t kGiB = 1073741824;
constexpr std::uint64_t kMiB = 1048576;

class DiskCleanup : public ::testing::Test {
 protected:
  DiskCleanup() {
    fs::create_directories(temp());
    fs::create_directories(home());
    // Only the Temp, Profile and RoamingAppData folders are redirected. Other folders go through
    // the captured host hook.
    platform::Host fake = platform::host();
    const auto folders = fake.known_folder;
    fake.known_folder = [this, folders](KnownFolder folder) -> std::expected<fs::path, std::string> {
      if (folder == KnownFolder::Temp) return temp_setting;
      if (folder == KnownFolder::Profile) return home();
      if (folder == KnownFolder::RoamingAppData) return data_.base() / "roaming";
      return folders(folder);
    };
    fake.user_folder = [this](UserFolder folder) -> std::expected<fs::path, std::string> {
      switch (folder) {
        case UserFolder::Desktop: return home() / "Desktop";
        case UserFolder::Downloads: return home() / "Downloads";
        case UserFolder::Documents: return home() / "Documents";
        case UserFolder::Pictures: return home() / "Pictures";
        case UserFolder::Videos: return home() / "Videos";
        case UserFolder::Music: return home() / "Music";
        case UserFolder::Templates: return home() / "Templates";
      }
      // Reached only for a UserFolder value outside the switch.
      return std::unexpected(std::string("none"));
    };
    // No environment variable is ever set here.
    fake.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    fake.disk_volumes = [this] { return volumes; };
    fake.processes = [this](std::chrono::milliseconds) -> std::expected<std::vector<platform::ProcessInfo>, std::string> {
      return running;
    };
    // Every program run fails, so a test that expects none can check that requests stays empty.
    fake.run = [this](const platform::RunRequest& request) -> std::expected<platform::RunOutcome, platform::RunFailure> {
      requests.push_back(request);
      return std::unexpected(platform::RunFailure{.stopped_at_limit = false, .text = "No such file or directory"});
    };
    // A path counts as in use if it is listed in in_use or, when judged_for_real is set, if that
    // judgement says so.
    fake.file_in_use = [this](const fs::path& path) {
      return in_use.contains(path) || (judged_for_real && judged_for_real(path));
    };
    temp_setting = temp();
    scoped_.emplace(std::move(fake));
  }

  fs::path temp() const { return data_.base() / "Temp"; }
  fs::path home() const { return data_.base() / "home"; }
  // The base under which the browser and Explorer cache paths are built.
  fs::path local() const { return data_.base(); }

  testing::TempDataFolder data_;
  std::optional<platform::ScopedHost> scoped_;
  fs::path temp_setting;
  std::vector<platform::DiskVolume> volumes;
  std::vector<platform::ProcessInfo> running;
  std::vector<platform::RunRequest> requests;
  std::set<fs::path> in_use;
  std::function<bool(const fs::path&)> judged_for_real;  // this platform's own judgement, when a test sets it
};

// A folder is taken when its path mentions temp in any case. tmp alone, the root, home and the
// user's own folders are refused, and a taken folder is returned exactly as set.
TEST_F(DiskCleanup, TheTemporaryFolderIsTakenOnlyWhenItsPathSaysTemp) {
  const struct {
    fs::path setting;
    bool taken;
  } cases[] = {
      {"/tmp", false},  // shared by every user and program of the machine
      {"/data/tmp", false},
      {"/tmp/", false},
      {"C:\\Users\\li\\AppData\\Local\\Temp", true},
      {"C:\\Users\\li\\AppData\\Local\\Temp\\2", true},  // a remote-desktop session's own
      {"C:\\Users\\li\\MyTemp", true},
      {"/home/li/.cache/TEMP/build", true},
      {"/home/li/x/TMP", false},
      {temp(), true},
      {home() / "Templates", false},  // says "temp" but is the user's own folder
      {home() / "Documents", false},
      {home(), false},
      {fs::path("/"), false},
  };
  for (const auto& c : cases) {
    temp_setting = c.setting;
    const auto folders = temp_folders();
    EXPECT_EQ(!folders.empty(), c.taken) << c.setting;
    if (!folders.empty()) {
      EXPECT_EQ(folders[0], c.setting);
    }
  }
}

// The real judgement of this platform: an emptied sub-folder goes only when it is this user's, unchanged for a
// day and empty; a link stays and what it points to is untouched.
TEST_F(DiskCleanup, EmptiedSubFoldersGoOnlyWhenOldOwnedAndEmpty) {
  const auto judge = platform::real_host().file_in_use;
  // From here on, files changed within the last day, and missing paths, count as in use.
  judged_for_real = judge;
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  const fs::path outside = data_.base() / "outside";
  fs::create_directories(outside / "old-empty");
  fs::last_write_time(outside / "old-empty", old);
  // stale holds an old 5-byte file and an old empty folder. The file and both folders go, which
  // gives the logged 1 file, 5 bytes and 2 folders.
  testing::write_file(temp() / "stale" / "a.tmp", "12345");
  fs::last_write_time(temp() / "stale" / "a.tmp", old);
  fs::create_directories(temp() / "stale" / "inner");
  fs::last_write_time(temp() / "stale" / "inner", old);
  fs::last_write_time(temp() / "stale", old);
  // A new folder counts as changed in the last day, so it stays.
  fs::create_directories(temp() / "fresh-build");
  fs::create_directories(temp() / "theirs");
  fs::last_write_time(temp() / "theirs", old);
  // As root, the folder can really be given to another uid.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((temp() / "theirs").c_str(), 65534, 65534), 0);
  } else {
    in_use.insert(temp() / "theirs");  // another user's folder, which this account cannot make
  }
  // holder keeps its link, so it is not empty and stays, and the folder the link points to is
  // untouched.
  fs::create_directories(temp() / "holder");
  fs::create_directory_symlink(outside, temp() / "holder" / "link");
  fs::last_write_time(temp() / "holder", old);
  // The folder is old but holds a fresh file, so neither the file nor the folder goes.
  fs::create_directories(temp() / "old-but-not-empty");
  testing::write_file(temp() / "old-but-not-empty" / "fresh.tmp", "in use");
  fs::last_write_time(temp() / "old-but-not-empty", old);

  const testing::LogCapture log;
  const auto outcome = clean_disk({"temp"}, false);
  EXPECT_EQ(outcome.results[0].files_removed, 1u);
  EXPECT_FALSE(fs::exists(temp() / "stale"));
  EXPECT_TRUE(fs::is_directory(temp() / "fresh-build"));
  EXPECT_TRUE(fs::is_directory(temp() / "theirs"));
  EXPECT_TRUE(fs::is_symlink(temp() / "holder" / "link"));
  EXPECT_TRUE(fs::is_directory(outside / "old-empty"));
  EXPECT_TRUE(fs::exists(temp() / "old-but-not-empty" / "fresh.tmp"));
  EXPECT_TRUE(fs::is_directory(temp()));
  EXPECT_TRUE(log.contains("[m3_disk] cleaned temp: 1 files, 5 bytes, 2 folders")) << ::testing::PrintToString(log.lines());
}

TEST_F(DiskCleanup, CleaningATemporaryTreeNeverFollowsALinkOutOfIt) {
  const fs::path outside = data_.base() / "outside";
  testing::write_file(outside / "precious.txt", "keep me");
  testing::write_file(temp() / "a.tmp", "12345");
  testing::write_file(temp() / "deep" / "b.tmp", "123");
  fs::create_directory_symlink(outside, temp() / "deep" / "link-to-outside");
  fs::create_symlink(outside / "precious.txt", temp() / "file-link");

  // The scan counts the two regular files, of 5 and 3 bytes, and not the links. Six categories are
  // listed, with temp first.
  const auto scan = disk_categories();
  ASSERT_EQ(scan.categories.size(), 6u);
  EXPECT_EQ(scan.categories[0].id, "temp");
  EXPECT_EQ(scan.categories[0].file_count, 2u);
  EXPECT_EQ(scan.categories[0].size_bytes, 8u);

  const auto outcome = clean_disk({"temp"}, false);
  ASSERT_EQ(outcome.results.size(), 1u);
  // The cleaned totals match the scan, 2 files and 8 bytes. The note reports two entries skipped,
  // and the outside file keeps its content.
  EXPECT_EQ(outcome.results[0].files_removed, 2u);
  EXPECT_EQ(outcome.results[0].freed_bytes, 8u);
  EXPECT_EQ(outcome.results[0].note, "另有 2 个正在使用/无权限，已安全跳过");
  EXPECT_EQ(testing::read_file(outside / "precious.txt"), "keep me");
  EXPECT_TRUE(fs::is_symlink(temp() / "deep" / "link-to-outside"));
  EXPECT_TRUE(fs::is_directory(temp()));
}

TEST_F(DiskCleanup, FilesStillInUseAndSocketsStayInTheTemporaryFolder) {
  testing::write_file(temp() / "old.tmp", "12345");
  testing::write_file(temp() / "held.tmp", "123");
  in_use.insert(temp() / "held.tmp");
  // A Unix socket bound inside temp must survive cleaning. Together with held.tmp, it makes up the
  // two skipped entries.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (temp() / "agent.sock").string();
  // sun_path has a fixed size, so a longer temp path would not fit.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  const auto outcome = clean_disk({"temp"}, false);
  ::close(listener);
  EXPECT_EQ(outcome.results[0].files_removed, 1u);
  EXPECT_EQ(outcome.results[0].note, "另有 2 个正在使用/无权限，已安全跳过");
  EXPECT_FALSE(fs::exists(temp() / "old.tmp"));
  EXPECT_TRUE(fs::exists(temp() / "held.tmp"));
  EXPECT_TRUE(fs::exists(temp() / "agent.sock"));
}

// Nothing locks an open file here, so a file changed in the last day, or another user's, counts as in use.
TEST(FileInUse, AFileChangedInTheLastDayCountsAsInUse) {
  testing::TempDataFolder folder;
  const fs::path fresh = folder.base() / "fresh.tmp";
  const fs::path old = folder.base() / "old.tmp";
  testing::write_file(fresh, "x");
  testing::write_file(old, "x");
  // Twenty-five hours is just past the one-day line.
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(25));
  const auto in_use = platform::real_host().file_in_use;
  EXPECT_TRUE(in_use(fresh));
  EXPECT_FALSE(in_use(old));
  // A missing path also counts as in use.
  EXPECT_TRUE(in_use(folder.base() / "missing"));
}

TEST_F(DiskCleanup, AMissetTemporaryFolderIsNotCleaned) {
  // Templates mentions temp but is the user's own folder. The temp category therefore finds no
  // directory, and the file inside stays.
  temp_setting = home() / "Templates";
  testing::write_file(home() / "Templates" / "letter.odt", "mine");
  const auto outcome = clean_disk({"temp"}, false);
  EXPECT_EQ(outcome.results[0].note, "未找到对应目录，跳过");
  EXPECT_TRUE(fs::exists(home() / "Templates" / "letter.odt"));
}

TEST_F(DiskCleanup, UnknownIdsAndAnUnconfirmedRecycleBinAreRefusedWhileTheRestIsCleaned) {
  testing::write_file(temp() / "a.tmp", "1234");
  // Each id gets its own result, in request order. The empty id is refused as unknown, and
  // recycle_bin is refused without confirmation and without any program run. temp is cleaned, and
  // only its 4 bytes reach the total.
  const auto outcome = clean_disk({"", "recycle_bin", "temp"}, false);
  ASSERT_EQ(outcome.results.size(), 3u);
  EXPECT_EQ(outcome.results[0].name, "未知类别");
  EXPECT_EQ(outcome.results[0].note, "类别  不在白名单内，拒绝执行");
  EXPECT_EQ(outcome.results[1].note, "清空回收站不可恢复，需要明确确认后才执行（本次未确认，已跳过）");
  EXPECT_EQ(outcome.results[1].freed_bytes, 0u);
  EXPECT_EQ(outcome.results[2].freed_bytes, 4u);
  EXPECT_EQ(outcome.total_freed_bytes, 4u);
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(json::write(outcome).dump(),
            R"({"results":[{"id":"","name":"未知类别","freed_bytes":0,"files_removed":0,"note":"类别  不在白名单内，拒绝执行"},)"
            R"({"id":"recycle_bin","name":"回收站","freed_bytes":0,"files_removed":0,"note":"清空回收站不可恢复，需要明确确认后才执行（本次未确认，已跳过）"},)"
            R"({"id":"temp","name":"系统临时文件","freed_bytes":4,"files_removed":1,"note":""}],"total_freed_bytes":4})");
}

TEST_F(DiskCleanup, ARunningBrowsersCachesAreNeitherCountedNorCleaned) {
  const fs::path chrome = local() / "Google" / "Chrome" / "User Data";
  const fs::path edge = local() / "Microsoft" / "Edge" / "User Data";
  testing::write_file(chrome / "Default" / "Cache" / "c1", "cc");
  testing::write_file(edge / "Profile 1" / "GPUCache" / "e1", "eee");
  testing::write_file(edge / "Profile 1" / "Cookies", "login");
  // Other is not a profile folder, so its Cache is left alone, unlike those under Default or
  // Profile 1.
  testing::write_file(edge / "Other" / "Cache" / "x", "not a profile");
  testing::write_file(local() / "Mozilla" / "Firefox" / "Profiles" / "ab.default" / "cache2" / "f1", "ffff");
  // Chrome is seen as running through a case-insensitive name match.
  running = {platform::ProcessInfo{.pid = 5, .parent_pid = 1, .name = "CHROME.exe", .path = {}, .cpu_percent = 0, .memory_bytes = 0}};

  const auto scan = disk_categories();
  // The browser category counts Edge's 3 bytes and Firefox's 4. Chrome's 2 bytes are left out
  // while Chrome runs.
  EXPECT_EQ(scan.categories[1].size_bytes, 7u);
  EXPECT_EQ(scan.categories[1].note, "Chrome 正在运行，已跳过（关闭后可再扫）；只清缓存，不碰 Cookies/登录态/书签");

  const auto outcome = clean_disk({"browser_cache"}, false);
  EXPECT_EQ(outcome.results[0].note, "已清理 Edge、Firefox；Chrome 正在运行，已跳过（关闭浏览器后可再清）");
  EXPECT_EQ(outcome.results[0].freed_bytes, 7u);
  EXPECT_TRUE(fs::exists(chrome / "Default" / "Cache" / "c1"));
  EXPECT_TRUE(fs::exists(edge / "Profile 1" / "Cookies"));
  EXPECT_TRUE(fs::exists(edge / "Other" / "Cache" / "x"));
  EXPECT_FALSE(fs::exists(edge / "Profile 1" / "GPUCache" / "e1"));
}

TEST_F(DiskCleanup, ThumbnailCachesAreTheExplorerDatabasesOnly) {
  const fs::path explorer = local() / "Microsoft" / "Windows" / "Explorer";
  // The thumbcache and IconCache databases count (2 + 1 bytes), with the extension matched in any
  // case. notes.db is not a cache.
  testing::write_file(explorer / "thumbcache_256.db", "12");
  testing::write_file(explorer / "IconCache_1.DB", "3");
  testing::write_file(explorer / "notes.db", "keep");
  EXPECT_EQ(disk_categories().categories[2].size_bytes, 3u);
  const auto outcome = clean_disk({"thumbnail_cache"}, false);
  EXPECT_EQ(outcome.results[0].files_removed, 2u);
  EXPECT_TRUE(fs::exists(explorer / "notes.db"));
  // A second clean finds nothing left and says so.
  EXPECT_EQ(clean_disk({"thumbnail_cache"}, false).results[0].note, "未找到缩略图缓存，跳过");
}

TEST_F(DiskCleanup, LargeFilesAreListedFromTheirSizeWithoutReadingThem) {
  // resize_file sets the size without writing any data, so gigabyte sizes cost no real disk space.
  const auto sparse = [](const fs::path& path, std::uint64_t size) {
    testing::write_file(path, "");
    fs::resize_file(path, size);
  };
  // Exactly 500 MiB is listed, and one byte less is not.
  sparse(home() / "Downloads" / "exact.iso", 500 * kMiB);
  sparse(home() / "Downloads" / "short.iso", 500 * kMiB - 1);
  sparse(home() / "Downloads" / "sub" / "big.mkv", 2 * kGiB);
  sparse(home() / "Downloads" / "same-a.bin", 600 * kMiB);
  sparse(home() / "Downloads" / "same-b.bin", 600 * kMiB + 10);
  sparse(home() / "Desktop" / "desk.iso", 2 * kGiB);  // refused by the default read policy
  // The default patterns, with refusals only logged (no report to the service outlives the test).
  testing::write_file(data_.data_folder() / "acl_policy.json", R"({"version":1,"audit":false})");
  // Videos links to Downloads/sub, yet big.mkv is listed only once. The Desktop file is kept out
  // by the read policy, which leaves four files.
  fs::create_directory_symlink(home() / "Downloads" / "sub", home() / "Videos");

  const auto files = find_large_files(10);
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const auto& file : files) got.emplace_back(fs::path(file.path).filename().string(), file.size_mb);
  ASSERT_EQ(got.size(), 4u);
  // Sorted by size, largest first. 2 GiB reads as 2048 MB, and 600 MiB plus 10 bytes still reads
  // as 600.
  EXPECT_EQ(got[0], (std::pair<std::string, std::uint64_t>{"big.mkv", 2048}));
  EXPECT_EQ(got[3], (std::pair<std::string, std::uint64_t>{"exact.iso", 500}));
  // Equal sizes in MiB keep the order of the walk.
  EXPECT_EQ(got[1].second, 600u);
  EXPECT_EQ(got[2].second, 600u);
  // The argument caps how many files are returned.
  EXPECT_EQ(find_large_files(1).size(), 1u);
}

TEST_F(DiskCleanup, TheSystemVolumeIsGradedByItsUse) {
  const struct {
    std::uint64_t total_gb;
    std::uint64_t free_gb;
    const char* severity;
    bool detected;
  } cases[] = {{500, 75, "medium", true}, {100, 16, "medium", false}, {100, 10, "high", true},
               {100, 6, "high", true},     {100, 5, "critical", true}};
  for (const auto& c : cases) {
    // D: is completely full, yet it plays no part in the grade.
    volumes = {{.mount_point = "D:\\", .total_bytes = 9 * kGiB, .available_bytes = 0},
               {.mount_point = "C:\\", .total_bytes = c.total_gb * kGiB, .available_bytes = c.free_gb * kGiB}};
    const auto scan = scan_disk();
    EXPECT_EQ(scan.scan.severity, c.severity) << c.total_gb << "/" << c.free_gb;
    EXPECT_EQ(scan.scan.detected, c.detected);
    if (c.total_gb == 500) {
      EXPECT_EQ(scan.scan.findings, (std::vector<std::string>{"C 盘剩余 75 GB", "已用 85%", "发现 0 个大文件可搬迁"}));
    }
    if (!c.detected) {
      EXPECT_TRUE(scan.scan.findings.empty());
    }
  }
  volumes = {};
  // With no volumes, the grade is low.
  EXPECT_EQ(scan_disk().scan.severity, "low");
  volumes = {{.mount_point = "/", .total_bytes = 100 * kGiB, .available_bytes = 4 * kGiB}};
  EXPECT_EQ(scan_disk().used_percent, 96u);
}

TEST_F(DiskCleanup, TheTreatmentPreviewsThenCleansTheSafeCategories) {
  // 1000 bytes rounds down to 0 MB, both in the lines and in the metric.
  testing::write_file(temp() / "a.tmp", std::string(1000, 'x'));
  // The dry run lists the three categories and the advice lines, but deletes nothing and sets no
  // after-metric.
  const auto dry = treat_disk(true);
  EXPECT_EQ(dry.lines, (std::vector<std::string>{
                           "试装：将清理以下安全类别（正在使用的文件会自动跳过）：",
                           "  · 系统临时文件：约 0 MB（1 个文件）——%TEMP% 与 Windows\\Temp，正在使用的文件会跳过",
                           "  · 浏览器缓存：约 0 MB（0 个文件）——只清缓存，不碰 Cookies/登录态/书签",
                           "  · 缩略图缓存：约 0 MB（0 个文件）——清理后文件夹缩略图会重建，首次打开图片文件夹略慢",
                           "发现 0 个大文件（只给搬运建议，不自动搬——搬错难以恢复）",
                           "回收站/Windows 日志/更新下载缓存不自动清：请到「C 盘红了」详情页逐项勾选确认",
                       }));
  EXPECT_TRUE(fs::exists(temp() / "a.tmp"));
  EXPECT_FALSE(dry.metric_after);

  // The real run cleans the three categories, leaves the recycle bin with advice, reports the
  // total and runs no external program.
  const auto real = treat_disk(false);
  EXPECT_EQ(real.lines, (std::vector<std::string>{
                            "已清理系统临时文件：删除 1 个文件，释放约 0 MB",
                            "已清理浏览器缓存：删除 0 个文件，释放约 0 MB（未找到浏览器缓存目录）",
                            "已清理缩略图缓存：删除 0 个文件，释放约 0 MB（未找到缩略图缓存，跳过）",
                            "回收站未自动清空：如确认无误删文件，可在清理页勾选后一键清空（不可恢复）",
                            "本次共释放约 0 MB",
                        }));
  EXPECT_EQ(*real.metric_after, (json::Any{{"space_freed_mb", 0}}));
  EXPECT_FALSE(fs::exists(temp() / "a.tmp"));
  EXPECT_TRUE(requests.empty());
}

}  // namespace
}  // namespace quillfen::repair

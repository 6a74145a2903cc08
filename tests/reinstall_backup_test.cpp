/*
 * Tests the data backup taken before a reinstall: choosing a backup root, checking space, copying
 * user folders with per-file hashes, writing a manifest and rechecking it through the gate. The
 * ReinstallBackup fixture replaces the host's profile, user folders, environment, disk volumes,
 * system drive and clock with values it controls. Each test therefore arranges files under a
 * temporary home and treats drives as plain folders. run_data_backup picks a root, checks space,
 * copies the folders, rereads the copies and writes manifest.json. verify_backup_gate later finds
 * that folder again by id and compares it with the manifest.
 */
#include "reinstall/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "encoding.h"
#include "platform/linux/linux.h"
#include "platform/platform.h"
#include "reputation.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace quillfen::reinstall::backup {
namespace {

namespace fs = std::filesystem;
using platform::DiskVolume;
using testing::read_file;
using testing::write_file;
using ::testing::ElementsAre;

constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;
constexpr std::string_view kReadBackText = "备份校验未通过（复制后回读不一致），已清除半成品备份，请重试";
constexpr std::string_view kGateReadBackText = "备份复核失败：回读文件与 manifest 不一致（可能被移动/损坏）";
constexpr std::string_view kSystemDriveNote = "（注意：备份在系统盘，重装时将由 PE 保护该目录）";
// The SHA-256 that the backup records for a file holding the three bytes "abc", which several
// tests write.
constexpr std::string_view kAbcSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Computes a hex SHA-256 through OpenSSL's one-shot digest, so expected checksums are rebuilt
// independently of the code under test.
std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return encoding::to_hex({reinterpret_cast<const char*>(digest.data()), size});
}

// Creates a file of the given size without writing its bytes, so inputs of many GiB cost little
// disk where the file system supports holes.
void sparse_file(const fs::path& path, std::uint64_t size) {
  write_file(path, "");
  fs::resize_file(path, size);
}

// A user whose home, data folder and drives live in a temporary folder. The system drive is C:; the data
// folder lies on the volume "/", whose free space `data_free` sets.
class ReinstallBackup : public ::testing::Test {
 protected:
  testing::TempDataFolder data_;
  fs::path home_ = data_.base() / "home";
  std::map<std::string, std::string> env_;
  std::vector<DiskVolume> volumes_;
  // Free space of the data folder's volume "/", which disk_volumes always appends after volumes_.
  // Tests change it to steer both the root choice and the space check.
  std::uint64_t data_free_ = 200 * kGiB;
  platform::ScopedHost host_{make_host()};

  platform::Host make_host() {
    platform::Host fake = platform::host();
    // The real known_folder is kept so that folders other than Profile still resolve as usual.
    const auto folders = fake.known_folder;
    fake.known_folder = [this, folders](platform::KnownFolder folder) -> std::expected<fs::path, std::string> {
      if (folder == platform::KnownFolder::Profile) return home_;
      return folders(folder);
    };
    fake.user_folder = [this](platform::UserFolder folder) -> std::expected<fs::path, std::string> {
      if (folder == platform::UserFolder::Desktop) return home_ / "Desktop";
      if (folder == platform::UserFolder::Documents) return home_ / "Documents";
      // Only Desktop and Documents are answered here. Favorites is found under the profile folder
      // instead, as the first test shows.
      return std::unexpected(std::string("not asked for"));
    };
    fake.env = [this](std::string_view name) -> std::optional<std::string> {
      const auto found = env_.find(std::string(name));
      if (found == env_.end()) return std::nullopt;
      return found->second;
    };
    fake.disk_volumes = [this] {
      auto all = volumes_;
      all.push_back({.mount_point = "/", .total_bytes = 500 * kGiB, .available_bytes = data_free_});
      return all;
    };
    fake.system_drive = [] { return std::string("C:"); };
    // A fixed clock, so the manifest's created_at can be checked as 1'800'000'000.
    fake.now_unix = [] { return std::int64_t{1'800'000'000}; };
    return fake;
  }

  fs::path backups() const { return data_.data_folder() / "backups"; }

  BackupManifest manifest_of(const fs::path& folder) const {
    auto manifest = json::read<BackupManifest>(read_file(folder / "manifest.json"));
    EXPECT_TRUE(manifest.has_value()) << manifest.error();
    // Returns an empty manifest on failure, so the caller keeps running after the recorded failure
    // instead of reading an error.
    return manifest ? *manifest : BackupManifest{};
  }

  // A backup of one small Documents folder in the data folder.
  std::pair<std::string, fs::path> small_backup() {
    write_file(home_ / "Documents" / "a.txt", "abc");
    write_file(home_ / "Documents" / "notes" / "b.txt", "second file");
    // Two files at two depths under Documents, so the damage cases can alter either a top-level
    // file or a nested one.
    auto done = run_data_backup("hw-1");
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error());
    // A failed backup yields an empty id and path, and the EXPECT above has already recorded the
    // failure.
    if (!done) return {};
    return {done->backup_id, backups() / done->backup_id};
  }
};

TEST_F(ReinstallBackup, BacksUpTheFoldersThatExistAndDescribesTheCopy) {
  write_file(home_ / "Desktop" / "a.txt", "abc");
  fs::create_directories(home_ / "Desktop" / "empty" / "deeper");
  write_file(home_ / "Favorites" / "links" / "b.url", "favourite");

  const auto done = run_data_backup("hw-1");

  ASSERT_TRUE(done.has_value()) << done.error();
  // The id has the shape of a random version-4 UUID, with lowercase hex digits only.
  EXPECT_THAT(done->backup_id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  const fs::path folder = backups() / done->backup_id;
  // 12 bytes round to 0.0 GB. The system-drive note is appended because volumes_ is empty, so the
  // root falls back to the data folder.
  EXPECT_EQ(done->message, fmt::format("已备份 2 个文件，共 0.0 GB（备份位置：{}）{}", folder.string(), kSystemDriveNote));
  EXPECT_EQ(read_file(folder / "Desktop" / "a.txt"), "abc");
  EXPECT_EQ(read_file(folder / "Favorites" / "links" / "b.url"), "favourite");
  // An empty folder tree is not recreated in the copy, and Documents, which is absent from the
  // home, is not created either.
  EXPECT_FALSE(fs::exists(folder / "Desktop" / "empty"));
  EXPECT_FALSE(fs::exists(folder / "Documents"));

  const std::string text = read_file(folder / "manifest.json");
  // manifest.json is pretty-printed with a two-space indent, and backup_id is its first key.
  EXPECT_TRUE(text.starts_with("{\n  \"backup_id\": ")) << text;
  const auto manifest = manifest_of(folder);
  EXPECT_EQ(manifest.backup_id, done->backup_id);
  EXPECT_EQ(manifest.hardware_id, "hw-1");
  EXPECT_THAT(manifest.l1_paths, ElementsAre((home_ / "Desktop").string(), (home_ / "Favorites").string()));
  EXPECT_TRUE(manifest.l2_paths.empty());
  ASSERT_EQ(manifest.files.size(), 2u);
  EXPECT_EQ(manifest.files[0].rel_path, "Desktop/a.txt");
  EXPECT_EQ(manifest.files[0].size, 3u);
  EXPECT_EQ(manifest.files[0].sha256, std::optional<std::string>(kAbcSha256));
  EXPECT_EQ(manifest.files[1].rel_path, "Favorites/links/b.url");
  EXPECT_EQ(manifest.file_count, 2u);
  EXPECT_EQ(manifest.total_size_bytes, 12u);
  // The checksum hashes one "path:size:sha256" line per file, each ending in a newline, with paths
  // using forward slashes.
  EXPECT_EQ(manifest.checksum, sha256_hex(fmt::format("Desktop/a.txt:3:{}\nFavorites/links/b.url:9:{}\n", kAbcSha256,
                                                      sha256_hex("favourite"))));
  EXPECT_EQ(manifest.backup_dir, folder.string());
  EXPECT_TRUE(manifest.on_system_drive);
  EXPECT_TRUE(manifest.verified);
  EXPECT_TRUE(manifest.skipped.empty());
  EXPECT_EQ(manifest.created_at, 1'800'000'000);

  EXPECT_TRUE(verify_backup_gate(done->backup_id).has_value());
}

TEST_F(ReinstallBackup, FoldersWithoutFilesFailTheReadBackAndLeaveNoBackup) {
  // Folders that exist but hold no files pass the folder search. The read-back then fails and the
  // half-made backup is removed, which leaves backups() empty.
  fs::create_directories(home_ / "Desktop" / "empty");
  fs::create_directories(home_ / "Documents");

  const auto done = run_data_backup("hw-1");

  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), kReadBackText);
  EXPECT_TRUE(fs::is_empty(backups()));
}

TEST_F(ReinstallBackup, NoFolderToBackUpFails) {
  const auto done = run_data_backup("hw-1");

  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "没有找到可备份的目录（桌面/文档/收藏夹均不存在）");
  // When no folder exists, the run stops before creating anything, not even backups().
  EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(ReinstallBackup, FoldersComeFromTheUserFoldersOrFromTheWindowsProfile) {
  fs::create_directories(home_ / "Desktop");
  fs::create_directories(home_ / "Favorites");
  EXPECT_THAT(list_l1_folders(), ElementsAre(home_ / "Desktop", home_ / "Favorites"));

  const fs::path profile = data_.base() / "profile";
  fs::create_directories(profile / "Documents");
  // With USERPROFILE set, folders are looked for under it rather than under home_. Only Documents
  // exists there, so the home's Desktop and Favorites drop out.
  env_["USERPROFILE"] = profile.string();
  EXPECT_THAT(list_l1_folders(), ElementsAre(profile / "Documents"));
}

TEST_F(ReinstallBackup, AUserFolderTurnedOffPointsAtHomeAndIsNotCopiedWhole) {
  fs::create_directories(home_ / "Documents");
  platform::Host fake = platform::host();
  fake.user_folder = [this](platform::UserFolder folder) -> std::expected<fs::path, std::string> {
    // Desktop resolves to the home folder itself and is left out rather than having the whole home
    // copied, while Documents still counts.
    return folder == platform::UserFolder::Desktop ? home_ : home_ / "Documents";
  };
  const platform::ScopedHost desktop_off(fake);

  EXPECT_THAT(list_l1_folders(), ElementsAre(home_ / "Documents"));
}

TEST_F(ReinstallBackup, FilesUpTo64MiBAreHashedLargerOnesAreNot) {
  // A file of exactly kHashLimitBytes is hashed. One byte more is copied without a hash, and its
  // size is still recorded as 67'108'865, which is 64 MiB plus 1.
  sparse_file(home_ / "Documents" / "exact.bin", kHashLimitBytes);
  sparse_file(home_ / "Documents" / "over.bin", kHashLimitBytes + 1);
  const fs::path out = data_.base() / "out";
  std::vector<FileEntry> files;
  std::vector<std::string> skipped;

  copy_dir_hashed(home_ / "Documents", out / "Documents", "Documents", files, skipped);

  ASSERT_EQ(files.size(), 2u);
  // Directory iteration order is not fixed, so entries are sorted by path before they are checked.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.rel_path < b.rel_path; });
  const auto exact_hash = reputation::sha256_file(home_ / "Documents" / "exact.bin");
  ASSERT_TRUE(exact_hash.has_value());
  EXPECT_EQ(files[0].rel_path, "Documents/exact.bin");
  EXPECT_EQ(files[0].sha256, exact_hash);
  EXPECT_EQ(files[1].rel_path, "Documents/over.bin");
  EXPECT_EQ(files[1].size, 67'108'865u);
  EXPECT_EQ(files[1].sha256, std::nullopt);
  EXPECT_EQ(fs::file_size(out / "Documents" / "over.bin"), 67'108'865u);
  EXPECT_TRUE(skipped.empty());
  EXPECT_EQ(backup_checksum(files),
            sha256_hex(fmt::format("Documents/exact.bin:67108864:{}\nDocuments/over.bin:67108865:bigfile\n", *exact_hash)));
  // The reread accepts the set of copies even though one entry carries no hash.
  EXPECT_TRUE(reread_backup_files(out, files));
}

TEST_F(ReinstallBackup, TheChecksumSortsByPathAndTheManifestKeepsTheCopyOrder) {
  const std::vector<FileEntry> files = {{"b/x", 1, "11"}, {"a/y", 2, std::nullopt}};
  // The checksum orders its lines by path, so a/y comes before b/x even though the list does not.
  // A missing hash is written as null, and an absent one is read back as none.
  EXPECT_EQ(backup_checksum(files), sha256_hex("a/y:2:bigfile\nb/x:1:11\n"));
  const auto written = json::compact(json::write(files[1]));
  EXPECT_EQ(written, R"({"rel_path":"a/y","size":2,"sha256":null})");
  const auto read = json::read<FileEntry>(R"({"rel_path":"c","size":5})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->sha256, std::nullopt);
}

TEST_F(ReinstallBackup, AFileThatCannotBeCopiedIsSkippedAndListed) {
  write_file(home_ / "Documents" / "x.docx", "locked");
  write_file(home_ / "Documents" / "ok.txt", "abc");
  const fs::path out = data_.base() / "out";
  // A directory sitting where the copy should go makes creating that file fail, standing in for a
  // file that is locked or denied.
  fs::create_directories(out / "Documents" / "x.docx");  // the copy cannot be created
  std::vector<FileEntry> files;
  std::vector<std::string> skipped;
  const testing::LogCapture logs;

  copy_dir_hashed(home_ / "Documents", out / "Documents", "Documents", files, skipped);

  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rel_path, "Documents/ok.txt");
  // The skipped entry uses backslash separators and the system's error text, while the log line
  // names the full source path.
  EXPECT_THAT(skipped, ElementsAre("Documents\\x.docx: Is a directory"));
  EXPECT_TRUE(logs.contains(fmt::format("[backup] 跳过 {}: Is a directory", (home_ / "Documents" / "x.docx").string())));
}

TEST_F(ReinstallBackup, SkippedEntriesAreCountedAtTheEndOfTheMessage) {
  write_file(home_ / "Documents" / "ok.txt", "abc");
  // A FIFO is neither a regular file nor a folder, so it is skipped with its own text and counted.
  ASSERT_EQ(::mkfifo((home_ / "Documents" / "pipe").c_str(), 0600), 0);

  const auto done = run_data_backup("hw-1");

  ASSERT_TRUE(done.has_value()) << done.error();
  // The number of skipped entries is appended at the end of the success message.
  EXPECT_TRUE(done->message.ends_with("；1 个文件因占用/权限跳过")) << done->message;
  const auto manifest = manifest_of(backups() / done->backup_id);
  EXPECT_THAT(manifest.skipped, ElementsAre("Documents\\pipe: 不是普通文件或文件夹"));
  EXPECT_EQ(manifest.files.size(), 1u);
}

TEST_F(ReinstallBackup, LinksAreNeverFollowed) {
  write_file(home_ / "Documents" / "sub" / "real.txt", "abc");
  write_file(data_.base() / "outside" / "secret.txt", "not mine");
  // This sets up a link looping back to Documents, a folder link and a file link leading outside
  // the home. Each is listed as a link that was not followed, and nothing from outside is copied.
  fs::create_directory_symlink(home_ / "Documents", home_ / "Documents" / "sub" / "loop");
  fs::create_directory_symlink(data_.base() / "outside", home_ / "Documents" / "elsewhere");
  fs::create_symlink(data_.base() / "outside" / "secret.txt", home_ / "Documents" / "secret.txt");
  const fs::path out = data_.base() / "out";
  std::vector<FileEntry> files;
  std::vector<std::string> skipped;

  copy_dir_hashed(home_ / "Documents", out / "Documents", "Documents", files, skipped);

  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].rel_path, "Documents/sub/real.txt");
  std::sort(skipped.begin(), skipped.end());
  EXPECT_THAT(skipped, ElementsAre("Documents\\elsewhere: 符号链接，未跟随", "Documents\\secret.txt: 符号链接，未跟随",
                                   "Documents\\sub\\loop: 符号链接，未跟随"));
  EXPECT_FALSE(fs::exists(out / "Documents" / "elsewhere"));
}

TEST_F(ReinstallBackup, TheGateRefusesABackupThatNoLongerMatches) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& folder)> damage;
    std::string_view refusal;  // the refusal begins with this
  };
  // Each case starts from a fresh backup that passes the gate, then alters either the copy or its
  // manifest.
  const std::vector<Case> cases = {
      {"content changed, same length", [](const fs::path& f) { write_file(f / "Documents" / "a.txt", "abd"); },
       kGateReadBackText},
      {"length changed", [](const fs::path& f) { write_file(f / "Documents" / "a.txt", "abcd"); }, kGateReadBackText},
      {"file deleted", [](const fs::path& f) { fs::remove(f / "Documents" / "notes" / "b.txt"); }, kGateReadBackText},
      {"file replaced by a link",
       [](const fs::path& f) {
         // The file is moved and replaced by a link to it, so the bytes still read the same. The
         // gate must still refuse the link.
         fs::rename(f / "Documents" / "a.txt", f / "a.txt");
         fs::create_symlink(f / "a.txt", f / "Documents" / "a.txt");
       },
       kGateReadBackText},
      {"checksum altered",
       [](const fs::path& f) {
         auto text = read_file(f / "manifest.json");
         // 13 is the length of the "\"checksum\": \"" prefix. The first hex digit is flipped, so
         // the stored checksum no longer matches the files.
         const auto at = text.find("\"checksum\": \"") + 13;
         text[at] = text[at] == '0' ? '1' : '0';
         write_file(f / "manifest.json", text);
       },
       kGateReadBackText},
      {"marked unverified",
       [](const fs::path& f) {
         auto text = read_file(f / "manifest.json");
         // 16 is the length of "\"verified\": true". The gate refuses a manifest that no longer
         // says verified, even when the files match.
         text.replace(text.find("\"verified\": true"), 16, "\"verified\": false");
         write_file(f / "manifest.json", text);
       },
       "备份 manifest 标记为未通过校验"},
      {"manifest damaged", [](const fs::path& f) { write_file(f / "manifest.json", "{\"backup_id\": 1}"); },
       "备份 manifest 解析失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [id, folder] = small_backup();
    ASSERT_TRUE(verify_backup_gate(id).has_value());

    c.damage(folder);

    const auto gate = verify_backup_gate(id);
    ASSERT_FALSE(gate.has_value());
    EXPECT_TRUE(gate.error().starts_with(c.refusal)) << gate.error();
  }
}

TEST_F(ReinstallBackup, TheGateNamesWhereItLookedForAMissingManifest) {
  const auto [id, folder] = small_backup();
  fs::remove(folder / "manifest.json");

  const auto gate = verify_backup_gate(id);

  ASSERT_FALSE(gate.has_value());
  // The error names the folder where the manifest was looked for, plus the system's text. An id
  // that climbs out with ".." is refused as well.
  EXPECT_EQ(gate.error(), fmt::format("备份 manifest 读取失败（{}）: No such file or directory", folder.string()));
  EXPECT_FALSE(verify_backup_gate("../../etc").has_value());
}

TEST_F(ReinstallBackup, TheGateFindsTheBackupAfterTheFreeSpaceChanged) {
  const auto [id, folder] = small_backup();
  // A new drive with room would now be chosen as the root, yet the gate still finds the backup
  // where it was written.
  volumes_ = {{.mount_point = "E:\\", .total_bytes = 100 * kGiB, .available_bytes = 50 * kGiB}};
  ASSERT_EQ(choose_backup_root().path, fs::path("E:/ZorvanBackup"));

  EXPECT_TRUE(verify_backup_gate(id).has_value());
}

// Drive letters are relative paths here: the test works in its own folder, so D: and E: lie inside it.
TEST_F(ReinstallBackup, TheGateFindsABackupOnADriveThatIsNoLongerTheLargest) {
  // The working directory is restored before any ASSERT below can return early, so later tests
  // never run inside the temporary folder.
  const fs::path previous = fs::current_path();
  fs::current_path(data_.base());
  // D has the most free space and receives the backup. Dropping it to 90 GiB afterwards makes E
  // the root choice, but the gate must still look on D.
  volumes_ = {{.mount_point = "D:\\", .total_bytes = 200 * kGiB, .available_bytes = 100 * kGiB},
              {.mount_point = "E:\\", .total_bytes = 200 * kGiB, .available_bytes = 95 * kGiB}};
  write_file(home_ / "Documents" / "a.txt", "abc");

  const auto done = run_data_backup("hw-1");
  volumes_[0].available_bytes = 90 * kGiB;
  const auto gate = done ? verify_backup_gate(done->backup_id) : std::expected<void, std::string>();
  const auto later_root = choose_backup_root().path;
  fs::current_path(previous);

  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_TRUE(fs::exists(data_.base() / "D:" / "ZorvanBackup" / done->backup_id / "manifest.json"));
  // A backup on a drive other than the system drive gets no system-drive note, and its location is
  // shown with forward slashes.
  EXPECT_EQ(done->message, fmt::format("已备份 1 个文件，共 0.0 GB（备份位置：D:/ZorvanBackup/{}）", done->backup_id));
  EXPECT_EQ(later_root, fs::path("E:/ZorvanBackup"));
  EXPECT_TRUE(gate.has_value()) << gate.error();
}

TEST(ReinstallBackupSpace, NeedsATenthMoreThanItCopies) {
  // The need is the copy size plus a tenth: 18 GiB needs 19.8 GiB, so 19.9 passes and 19.7 fails.
  // Zero bytes need nothing.
  EXPECT_TRUE(check_space(18 * kGiB, static_cast<std::uint64_t>(19.9 * kGiB)).has_value());
  EXPECT_TRUE(check_space(0, 0).has_value());
  const auto short_of = check_space(18 * kGiB, static_cast<std::uint64_t>(19.7 * kGiB));
  ASSERT_FALSE(short_of.has_value());
  EXPECT_EQ(short_of.error(), "备份空间不足：需要 19.8 GB，落点盘仅剩 19.7 GB。请插入移动硬盘或清理磁盘后重试");
}

TEST_F(ReinstallBackup, TooLittleSpaceStopsBeforeAnythingIsCopied) {
  sparse_file(home_ / "Documents" / "big.iso", 18 * kGiB);
  // The space check fails before any folder is created, and the message shows both figures to one
  // decimal place.
  data_free_ = static_cast<std::uint64_t>(19.7 * kGiB);

  const auto done = run_data_backup("hw-1");

  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "备份空间不足：需要 19.8 GB，落点盘仅剩 19.7 GB。请插入移动硬盘或清理磁盘后重试");
  EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(ReinstallBackup, TheRootIsTheRoomiestFixedDriveThenTheDataFolderThenARemovableDrive) {
  struct Case {
    std::string_view name;
    std::vector<DiskVolume> volumes;
    std::uint64_t data_free;
    std::uint64_t need;
    std::string root;  // empty: the data folder
  };
  // Every drive has 500 GiB in total, so only free space and the removable flag differ between
  // cases.
  const auto fixed = [](std::string mount, std::uint64_t free_gib) {
    return DiskVolume{.mount_point = std::move(mount), .total_bytes = 500 * kGiB, .available_bytes = free_gib * kGiB};
  };
  const auto removable = [&](std::string mount, std::uint64_t free_gib) {
    auto volume = fixed(std::move(mount), free_gib);
    volume.removable = true;
    return volume;
  };
  // Fixed drive letters other than the system drive are candidates with at least 10 GiB free,
  // ranked by free space, with the first winning ties. Any separator after the letter is accepted,
  // and the system drive is matched regardless of case. Without a fixed drive that has room, the
  // data folder comes next, then a removable drive. With room nowhere, a fixed drive is used, else
  // the data folder.
  const std::vector<Case> cases = {
      {"most free space wins", {fixed("C:\\", 300), fixed("D:\\", 20), fixed("E:\\", 50)}, 200 * kGiB, 0,
       "E:/ZorvanBackup"},
      {"the first of equals", {fixed("D:", 30), fixed("E:/", 30)}, 200 * kGiB, 0, "D:/ZorvanBackup"},
      {"under 10 GiB is no candidate", {fixed("C:\\", 300), fixed("D:\\", 9)}, 200 * kGiB, 0, ""},
      {"the system drive is never one", {fixed("c:\\", 300)}, 200 * kGiB, 0, ""},
      {"a mount point that is not a drive letter", {fixed("/media/disk", 300)}, 200 * kGiB, 0, ""},
      {"a removable drive after a fixed one", {removable("F:\\", 200), fixed("D:\\", 20)}, 5 * kGiB, 10 * kGiB,
       "D:/ZorvanBackup"},
      {"a removable drive after the data folder", {removable("F:\\", 200)}, 50 * kGiB, 10 * kGiB, ""},
      {"a removable drive when nothing else has room", {removable("F:\\", 200), fixed("D:\\", 15)}, 5 * kGiB,
       30 * kGiB, "F:/ZorvanBackup"},
      {"no room anywhere: the fixed drive", {removable("F:\\", 20), fixed("D:\\", 15)}, 5 * kGiB, 30 * kGiB,
       "D:/ZorvanBackup"},
      {"no room anywhere and no fixed drive: the data folder", {removable("F:\\", 20)}, 5 * kGiB, 30 * kGiB, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    volumes_ = c.volumes;
    data_free_ = c.data_free;
    const auto root = choose_backup_root(c.need);
    EXPECT_EQ(root.path, c.root.empty() ? backups() : fs::path(c.root));
    // In these cases on_system_drive is set exactly when the root falls back to the data folder.
    EXPECT_EQ(root.on_system_drive, c.root.empty());
  }
}

// The drive is chosen on one reading of the volumes. Space taken on the removable drive after that reading
// (seen by any later one) does not turn the choice to a drive without room.
TEST_F(ReinstallBackup, TheDriveChoiceKeepsToTheReadingItChoseFrom) {
  volumes_ = {{.mount_point = "D:\\", .total_bytes = 500 * kGiB, .available_bytes = 15 * kGiB},
              {.mount_point = "F:\\", .total_bytes = 500 * kGiB, .available_bytes = 200 * kGiB, .removable = true}};
  data_free_ = 5 * kGiB;
  platform::Host filling = platform::host();
  int readings = 0;
  // The first reading is left as it is. Any later reading shows the removable drive down to 20
  // GiB, under the 30 GiB need, which would steer a second reading to D.
  filling.disk_volumes = [&readings, first = filling.disk_volumes] {
    auto volumes = first();
    if (readings++ > 0) {
      for (auto& volume : volumes) {
        if (volume.removable) volume.available_bytes = 20 * kGiB;
      }
    }
    return volumes;
  };
  const platform::ScopedHost scoped{filling};

  // From the first reading F has 200 GiB and is chosen. The later readings must not change that
  // choice.
  const auto root = choose_backup_root(30 * kGiB);

  EXPECT_EQ(root.path, fs::path("F:/ZorvanBackup"));
  EXPECT_FALSE(root.on_system_drive);
}

TEST_F(ReinstallBackup, AvailableSpaceIsThatOfTheLongestMountPointBeforeThePath) {
  // The fixture's "/" volume also covers backups() with 200 GiB, so the longer mount points under
  // the temporary folder win over it. The two entries for that folder differ only by a trailing
  // slash, and the answer expected is 4, not 3.
  volumes_ = {{.mount_point = "D:\\", .available_bytes = 7},
              {.mount_point = data_.base().string() + "/", .available_bytes = 3},
              {.mount_point = data_.base().string(), .available_bytes = 4}};
  EXPECT_EQ(available_at("D:/ZorvanBackup"), 7u);
  EXPECT_EQ(available_at(backups()), 4u);
  // A path on no known volume has 0 bytes available.
  EXPECT_EQ(available_at("Z:/ZorvanBackup"), 0u);
}

TEST(ReinstallBackupRemovable, ThePartitionAsksItsDisk) {
  const testing::TempDataFolder scratch;
  const fs::path sys = scratch.base() / "sys";
  // This builds a fake sysfs tree. Partition sdb1 lies inside disk sdb, whose removable file says
  // 1, while nvme0n1p2 lies inside a disk whose file says 0.
  write_file(sys / "devices" / "usb" / "sdb" / "removable", "1\n");
  write_file(sys / "devices" / "usb" / "sdb" / "sdb1" / "partition", "1\n");
  write_file(sys / "devices" / "pci" / "nvme0n1" / "removable", "0\n");
  write_file(sys / "devices" / "pci" / "nvme0n1" / "nvme0n1p2" / "partition", "2\n");
  fs::create_directories(sys / "class" / "block");
  for (const auto& [name, target] : std::vector<std::pair<std::string, fs::path>>{
           {"sdb", "devices/usb/sdb"},
           {"sdb1", "devices/usb/sdb/sdb1"},
           {"nvme0n1", "devices/pci/nvme0n1"},
           {"nvme0n1p2", "devices/pci/nvme0n1/nvme0n1p2"}}) {
    // The class/block entries are links into devices, so a partition's entry leads into its disk's
    // folder, where removable is read.
    fs::create_directory_symlink(sys / target, sys / "class" / "block" / name);
  }
  const fs::path block = sys / "class" / "block";

  EXPECT_TRUE(platform::linux_host::block_device_removable("/dev/sdb1", block));
  EXPECT_TRUE(platform::linux_host::block_device_removable("/dev/sdb", block));
  EXPECT_FALSE(platform::linux_host::block_device_removable("/dev/nvme0n1p2", block));
  // A device with no entry under class/block reads as not removable.
  EXPECT_FALSE(platform::linux_host::block_device_removable("/dev/sdz9", block));
}

}  // namespace
}  // namespace quillfen::reinstall::backup

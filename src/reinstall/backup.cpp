/*
 * Copies the user's Desktop, Documents and Favorites before a reinstall and later checks that the
 * copy is still whole. run_data_backup estimates the size, picks a root with choose_backup_root,
 * checks its space, copies each source into a new uuid-named folder with copy_dir_hashed, reads
 * every file back against the hashes taken while copying, then writes manifest.json and reads that
 * back too. Any failed check removes the whole folder. verify_backup_gate finds the folder by id
 * among backup_locations and repeats the manifest checksum and the file read-back.
 */
#include "reinstall/backup.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "encoding.h"
#include "log.h"
#include "platform/platform.h"
#include "reinstall/drives.h"
#include "reinstall/ids.h"
#include "reputation.h"
#include "state_file.h"

namespace quillfen::reinstall::backup {

namespace fs = std::filesystem;

namespace {

// Each read is one MiB; a block is also the unit of the zero test, so only a whole read of zeros
// becomes a hole.
constexpr std::size_t kCopyBlockBytes = 1024 * 1024;
constexpr double kBytesPerGiB = 1024.0 * 1024.0 * 1024.0;
constexpr std::string_view kLinkNotFollowed = "符号链接，未跟随";
constexpr std::string_view kNotAFile = "不是普通文件或文件夹";
constexpr std::string_view kReadBackFailed = "备份校验未通过（复制后回读不一致），已清除半成品备份，请重试";
constexpr std::string_view kGateReadBackFailed = "备份复核失败：回读文件与 manifest 不一致（可能被移动/损坏）";

// Deleters for unique_ptr, so every early return closes the file or frees the digest context.
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// An empty string stands for failure and callers test for it; a finished SHA-256 always yields 64
// hex characters.
std::string digest_hex(EVP_MD_CTX* ctx) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx, digest.data(), &size) != 1) return {};
  return encoding::to_hex({reinterpret_cast<const char*>(digest.data()), size});
}

// With no known data folder the path is relative and resolves against the current directory.
fs::path data_folder_backups() {
  const auto folder = state_file::data_folder_path();
  return (folder ? *folder : fs::path(".") / state_file::kDataFolderName) / "backups";
}

// A mount point that is a drive letter ("E:") other than the system drive.
bool is_other_drive_letter(std::string_view trimmed, std::string_view system) {
  // For example "E:" qualifies unless same_drive says it is the system drive; "E:\" must be
  // trimmed first, as it is three characters.
  return trimmed.size() == 2 && trimmed[1] == ':' && !same_drive(trimmed, system);
}

// "E:" becomes "E:\" plus kDriveFolderName; the separator makes the path the drive's root rather
// than the drive's current directory.
fs::path drive_root(std::string_view trimmed) {
  return fs::path(fmt::format("{}{}", trimmed, static_cast<char>(fs::path::preferred_separator))) /
         std::string(kDriveFolderName);
}

// The folder a source is copied to: its last component, "unknown" for a source without one.
std::string source_name(const fs::path& source) {
  // A source ending in a separator normalizes to an empty filename, so the parent's name is taken,
  // e.g. "...\Desktop\" gives "Desktop"; a bare root gives nothing and becomes "unknown".
  auto name = source.lexically_normal().filename();
  if (name.empty()) name = source.lexically_normal().parent_path().filename();
  const std::string text = name.string();
  return text.empty() || text == "." || text == ".." ? std::string("unknown") : text;
}

// One file copied block by block, hashed on the way when it is small enough. Blocks of zeros are skipped
// over rather than written, so a sparse file stays sparse in the backup.
std::expected<std::optional<std::string>, std::string> copy_file_hashed(const fs::path& source,
                                                                        const fs::path& destination,
                                                                        std::uint64_t size) {
  std::error_code error;
  // Parents are created per file, which is why empty folders are never reproduced in the backup.
  fs::create_directories(destination.parent_path(), error);
  if (error) return std::unexpected(error.message());
  const std::unique_ptr<std::FILE, FileClose> in(std::fopen(source.c_str(), "rb"));
  if (!in) return std::unexpected(errno_text(errno));
  std::unique_ptr<std::FILE, FileClose> out(std::fopen(destination.c_str(), "wb"));
  if (!out) return std::unexpected(errno_text(errno));

  // The limit is judged by the size the caller measured before copying, not by the bytes actually
  // read.
  const bool hashed = size <= kHashLimitBytes;
  // The context is made even when not hashing; it is only required to exist when hashing.
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (hashed && (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)) {
    return std::unexpected(std::string("SHA-256 unavailable"));
  }
  std::vector<char> block(kCopyBlockBytes);
  std::uint64_t copied = 0;
  bool ends_in_hole = false;
  for (;;) {
    const std::size_t read = std::fread(block.data(), 1, block.size(), in.get());
    if (read > 0) {
      // The hash is updated before the zero test, so skipped zero blocks still count in the
      // digest.
      if (hashed && EVP_DigestUpdate(ctx.get(), block.data(), read) != 1) {
        return std::unexpected(std::string("SHA-256 failed"));
      }
      const bool zeros = std::all_of(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(read),
                                     [](char c) { return c == 0; });
      if (zeros) {
        // Seeking forward instead of writing leaves a hole in the destination.
        if (std::fseek(out.get(), static_cast<long>(read), SEEK_CUR) != 0) return std::unexpected(errno_text(errno));
      } else if (std::fwrite(block.data(), 1, read, out.get()) != read) {
        return std::unexpected(errno_text(errno));
      }
      // Only the last block matters here: seeking past the end writes nothing, so a file ending in
      // zeros would come out short.
      ends_in_hole = zeros;
      copied += read;
    }
    // A short read means end of file or a read error; ferror below tells them apart.
    if (read < block.size()) break;
  }
  if (std::ferror(in.get()) != 0) return std::unexpected(errno_text(errno));
  if (std::fflush(out.get()) != 0) return std::unexpected(errno_text(errno));
  // release hands the stream to fclose here so the deleter does not close it again, and a failing
  // close, which can lose buffered data, is reported.
  if (std::fclose(out.release()) != 0) return std::unexpected(errno_text(errno));
  if (ends_in_hole) {
    // For example a 3 MiB file whose last MiB is zeros ends at 2 MiB after the writes and is grown
    // back to 3 MiB.
    fs::resize_file(destination, copied, error);
    if (error) return std::unexpected(error.message());
  }
  // An empty optional, not an error, marks a file copied without a hash.
  if (!hashed) return std::optional<std::string>();
  auto digest = digest_hex(ctx.get());
  if (digest.empty()) return std::unexpected(std::string("SHA-256 failed"));
  return std::optional<std::string>(std::move(digest));
}

// The total length of the files that a copy of `source` takes, walked as the copy walks it; what cannot be
// read counts as nothing.
std::uint64_t estimate_size(const fs::path& source) {
  std::uint64_t total = 0;
  std::vector<fs::path> pending{source};
  bool top = true;
  while (!pending.empty()) {
    const fs::path path = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    // Only the root is followed through a link, as in copy_dir_hashed; below it links are neither
    // followed nor counted.
    const auto status = top ? fs::status(path, error) : fs::symlink_status(path, error);
    top = false;
    if (error) continue;
    if (fs::is_regular_file(status)) {
      const auto size = fs::file_size(path, error);
      if (!error) total += size;
    } else if (fs::is_directory(status)) {
      // A listing error stops that folder's listing, and entries already pushed still count.
      for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        pending.push_back(it->path());
      }
    }
  }
  return total;
}

// Every place a backup may have been put: each other drive letter's backup folder, whatever its free space
// now, and the data folder's `backups`.
std::vector<fs::path> backup_locations() {
  std::vector<fs::path> locations;
  const std::string system = system_drive();
  for (const auto& disk : platform::host().disk_volumes()) {
    const std::string trimmed = trim_mount_point(disk.mount_point);
    if (!is_other_drive_letter(trimmed, system)) continue;
    auto root = drive_root(trimmed);
    // Repeated roots are dropped so each is searched once; drives come before the data folder, so
    // the gate finds a drive copy first.
    if (std::find(locations.begin(), locations.end(), root) == locations.end()) locations.push_back(std::move(root));
  }
  locations.push_back(data_folder_backups());
  return locations;
}

// Whether the manifest as stored describes the files with its own checksum and says they were verified.
bool stored_manifest_matches(const fs::path& folder, const BackupManifest& written) {
  const auto text = platform::read_regular_file(folder / std::string(kManifestName), kMaxManifestBytes);
  // A read error and an absent text both count as a mismatch.
  if (!text || !*text) return false;
  const auto stored = json::read<BackupManifest>(**text);
  // The stored checksum is recomputed from the stored list and must also equal the one just
  // written, so a manifest changed between write and read fails.
  return stored && stored->verified && stored->checksum == backup_checksum(stored->files) &&
         stored->checksum == written.checksum && stored->files.size() == written.files.size();
}

}  // namespace

std::vector<fs::path> list_l1_folders() {
  const auto& host = platform::host();
  std::vector<fs::path> candidates;
  // A non-empty USERPROFILE takes precedence and gives three fixed subfolders, wherever the user's
  // folders actually point.
  if (auto profile = host.env("USERPROFILE"); profile && !profile->empty()) {
    const fs::path base(*profile);
    candidates = {base / "Desktop", base / "Documents", base / "Favorites"};
  } else {
    const auto known = host.known_folder(platform::KnownFolder::Profile);
    // With no known profile folder, "." is the base.
    const fs::path base = known ? *known : fs::path(".");
    for (const auto folder : {platform::UserFolder::Desktop, platform::UserFolder::Documents}) {
      const auto path = host.user_folder(folder);
      // A user folder set to the home folder itself is one the desktop has turned off.
      if (path && path->lexically_normal() != base.lexically_normal()) candidates.push_back(*path);
    }
    // Favorites is always taken below the base, since it is not asked of user_folder.
    candidates.push_back(base / "Favorites");
  }
  std::vector<fs::path> existing;
  for (auto& path : candidates) {
    std::error_code error;
    // An error from exists counts as absent.
    if (fs::exists(path, error)) existing.push_back(std::move(path));
  }
  return existing;
}

namespace {

// The free bytes of the volume in `volumes` whose mount point is the longest prefix of `path`; 0 when none is.
std::uint64_t available_in(const std::vector<platform::DiskVolume>& volumes, const fs::path& path) {
  const std::string text = path.string();
  std::size_t best_length = 0;
  std::uint64_t available = 0;
  for (const auto& disk : volumes) {
    const std::string mount = trim_mount_point(disk.mount_point);
    // The match is by string prefix; for "D:\Data\x", both "D:" and "D:\Data" qualify and the
    // longer gives the space. For equal lengths the later volume wins, since only shorter ones are
    // rejected.
    if (mount.empty() || !text.starts_with(mount) || mount.size() < best_length) continue;
    best_length = mount.size();
    available = disk.available_bytes;
  }
  return available;
}

// A drive that may hold the backup, copied out of the volume list it was found in.
struct Candidate {
  std::string mount;  // trimmed
  std::uint64_t available = 0;
};

}  // namespace

std::uint64_t available_at(const fs::path& path) { return available_in(platform::host().disk_volumes(), path); }

BackupRoot choose_backup_root(std::uint64_t need_bytes) {
  const std::string system = system_drive();
  // One reading of the volumes decides: free space moves, and a second reading could disagree with the first.
  const std::vector<platform::DiskVolume> volumes = platform::host().disk_volumes();
  std::optional<Candidate> fixed;
  std::optional<Candidate> removable;
  for (const auto& disk : volumes) {
    const std::string trimmed = trim_mount_point(disk.mount_point);
    // Drives below kMinDriveFreeBytes are not candidates at all; within each kind the first listed
    // drive with the most space is kept.
    if (!is_other_drive_letter(trimmed, system) || disk.available_bytes < kMinDriveFreeBytes) continue;
    auto& best = disk.removable ? removable : fixed;
    if (!best || disk.available_bytes > best->available) best = Candidate{trimmed, disk.available_bytes};
  }
  // Only the data folder is marked as on the system drive.
  const BackupRoot data_folder{.path = data_folder_backups(), .on_system_drive = true};
  // With a need of 50 GB: a fixed D: with 40 GB loses to a data folder with 60 GB; if the data
  // folder had 30 GB, a removable E: with 80 GB wins.
  if (fixed && fixed->available >= need_bytes) return {.path = drive_root(fixed->mount)};
  if (available_in(volumes, data_folder.path) >= need_bytes) return data_folder;
  if (removable && removable->available >= need_bytes) return {.path = drive_root(removable->mount)};
  // When nothing has room, a fixed drive comes before the data folder and a removable drive is
  // never chosen; the caller's space check then fails.
  if (fixed) return {.path = drive_root(fixed->mount)};
  return data_folder;
}

std::expected<void, std::string> check_space(std::uint64_t total_bytes, std::uint64_t available_bytes) {
  // Ten percent to spare: 100 GB of files needs 110 GB free.
  const auto need = static_cast<std::uint64_t>(static_cast<double>(total_bytes) * 1.1);
  if (available_bytes >= need) return {};
  return std::unexpected(fmt::format("备份空间不足：需要 {:.1f} GB，落点盘仅剩 {:.1f} GB。请插入移动硬盘或清理磁盘后重试",
                                     static_cast<double>(need) / kBytesPerGiB,
                                     static_cast<double>(available_bytes) / kBytesPerGiB));
}

void copy_dir_hashed(const fs::path& source, const fs::path& destination, std::string_view rel,
                     std::vector<FileEntry>& files, std::vector<std::string>& skipped) {
  struct Pending {
    fs::path source;
    fs::path destination;
    std::string rel;
  };
  // An explicit stack walks the tree depth first without recursion.
  std::vector<Pending> pending{{source, destination, std::string(rel)}};
  bool top = true;
  while (!pending.empty()) {
    Pending item = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    // The folder the caller names is taken as it resolves; below it nothing is followed, so neither a
    // cycle nor a link out of the folder can lead the copy elsewhere.
    const auto status = top ? fs::status(item.source, error) : fs::symlink_status(item.source, error);
    top = false;
    // A status error falls through the tests below to the listing step, where it is put in
    // skipped.
    if (!error && fs::is_symlink(status)) {
      log::warn(kTarget, "[backup] 跳过 {}: {}", item.source.string(), kLinkNotFollowed);
      skipped.push_back(fmt::format("{}: {}", item.rel, kLinkNotFollowed));
      continue;
    }
    if (!error && fs::is_regular_file(status)) {
      const auto size = fs::file_size(item.source, error);
      // A failure to read the size becomes the same skip as a failed copy.
      auto copied = error ? std::expected<std::optional<std::string>, std::string>(std::unexpected(error.message()))
                          : copy_file_hashed(item.source, item.destination, size);
      if (!copied) {
        log::warn(kTarget, "[backup] 跳过 {}: {}", item.source.string(), copied.error());
        skipped.push_back(fmt::format("{}: {}", item.rel, copied.error()));
        continue;
      }
      std::string rel_path = item.rel;
      // The manifest uses "/", e.g. "Desktop\a\b.txt" becomes "Desktop/a/b.txt"; skipped keeps the
      // backslashes.
      std::replace(rel_path.begin(), rel_path.end(), '\\', '/');
      files.push_back(FileEntry{.rel_path = std::move(rel_path), .size = size, .sha256 = std::move(*copied)});
      continue;
    }
    // Anything that exists but is neither a plain file nor a folder is listed, not copied.
    if (!error && fs::exists(status) && !fs::is_directory(status)) {
      log::warn(kTarget, "[backup] 跳过 {}: {}", item.source.string(), kNotAFile);
      skipped.push_back(fmt::format("{}: {}", item.rel, kNotAFile));
      continue;
    }
    // Children are collected first, so a listing that fails halfway adds none of that folder's
    // entries.
    std::vector<Pending> children;
    if (!error) {
      for (fs::directory_iterator it(item.source, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename();
        children.push_back({it->path(), item.destination / name, fmt::format("{}\\{}", item.rel, name.string())});
      }
    }
    if (error) {
      skipped.push_back(fmt::format("{}: {}", item.rel, error.message()));
      continue;
    }
    // Last pushed is taken first: the entries are copied in the order the folder lists them.
    std::move(children.rbegin(), children.rend(), std::back_inserter(pending));
  }
}

bool reread_backup_files(const fs::path& folder, const std::vector<FileEntry>& files) {
  // An empty list fails, so a backup that copied nothing is never marked verified and the gate
  // rejects it.
  if (files.empty()) return false;
  for (const auto& file : files) {
    const fs::path path = folder / file.rel_path;
    std::error_code error;
    // symlink_status: a link found where a copied file should be fails the check.
    const auto status = fs::symlink_status(path, error);
    if (error || !fs::is_regular_file(status)) return false;
    const auto size = fs::file_size(path, error);
    if (error || size != file.size) return false;
    // Files above the hash limit are checked by size only.
    if (size > kHashLimitBytes) continue;
    // A file within the limit must carry a hash; one without fails.
    if (!file.sha256) return false;
    const auto digest = reputation::sha256_file(path);
    if (!digest || *digest != *file.sha256) return false;
  }
  return true;
}

std::string backup_checksum(const std::vector<FileEntry>& files) {
  std::vector<const FileEntry*> sorted;
  sorted.reserve(files.size());
  for (const auto& file : files) sorted.push_back(&file);
  // Sorting makes the checksum independent of copy order; stable_sort keeps entries with equal
  // paths in list order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const FileEntry* a, const FileEntry* b) { return a->rel_path < b->rel_path; });
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  for (const auto* file : sorted) {
    const std::string line =
        fmt::format("{}:{}:{}\n", file->rel_path, file->size, file->sha256 ? *file->sha256 : std::string("bigfile"));
    if (EVP_DigestUpdate(ctx.get(), line.data(), line.size()) != 1) return {};
  }
  return digest_hex(ctx.get());
}

std::expected<BackupDone, std::string> run_data_backup(std::string_view hardware_id) {
  const auto sources = list_l1_folders();
  if (sources.empty()) return std::unexpected(std::string("没有找到可备份的目录（桌面/文档/收藏夹均不存在）"));
  std::uint64_t total = 0;
  for (const auto& source : sources) total += estimate_size(source);
  // The estimate plus a tenth chooses the root; check_space then applies the same tenth to the
  // total, e.g. 20 GB of files needs 22 GB at the chosen root.
  const auto need = static_cast<std::uint64_t>(static_cast<double>(total) * 1.1);
  const BackupRoot root = choose_backup_root(need);
  if (auto space = check_space(total, available_at(root.path)); !space) return std::unexpected(space.error());

  const std::string backup_id = new_uuid();
  // An empty uuid is reported as a try-again error before any folder exists.
  if (backup_id.empty()) {
    return std::unexpected(fmt::format("备份复制失败：创建备份目录失败: {}",
                                       std::make_error_code(std::errc::resource_unavailable_try_again).message()));
  }
  const fs::path folder = root.path / backup_id;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    const std::string text = fmt::format("创建备份目录失败: {}", error.message());
    // remove_all clears whatever part was created; it reuses `error`, but the first message is
    // already kept in `text`.
    fs::remove_all(folder, error);
    return std::unexpected(fmt::format("备份复制失败：{}", text));
  }

  std::vector<FileEntry> files;
  std::vector<std::string> skipped;
  for (const auto& source : sources) {
    const std::string name = source_name(source);
    // Each source goes under its own name, e.g. Desktop into "<folder>/Desktop" with rel
    // "Desktop"; files that fail go to skipped and do not stop the backup.
    copy_dir_hashed(source, folder / name, name, files, skipped);
  }

  BackupManifest manifest;
  manifest.backup_id = backup_id;
  manifest.hardware_id = std::string(hardware_id);
  for (const auto& source : sources) manifest.l1_paths.push_back(source.string());
  for (const auto& file : files) manifest.total_size_bytes += file.size;
  manifest.file_count = static_cast<std::uint32_t>(files.size());
  manifest.checksum = backup_checksum(files);
  manifest.backup_dir = folder.string();
  manifest.on_system_drive = root.on_system_drive;
  // The checksum and the read-back use `files` before it is moved into the manifest below.
  manifest.verified = reread_backup_files(folder, files);
  manifest.skipped = skipped;
  manifest.created_at = platform::host().now_unix();
  manifest.files = std::move(files);
  // A manifest that did not reach the disk whole would stop the next gate, so it is read back as well.
  const bool kept = platform::write_file_atomically(folder / std::string(kManifestName), json::write_pretty(manifest))
                        .has_value();
  // Any of the three failures removes the whole folder, so no half-made backup is left for the
  // gate to find.
  if (!manifest.verified || !kept || !stored_manifest_matches(folder, manifest)) {
    fs::remove_all(folder, error);
    return std::unexpected(std::string(kReadBackFailed));
  }

  std::string message = fmt::format("已备份 {} 个文件，共 {:.1f} GB（备份位置：{}）", manifest.file_count,
                                    static_cast<double>(manifest.total_size_bytes) / kBytesPerGiB, folder.string());
  if (root.on_system_drive) message += "（注意：备份在系统盘，重装时将由 PE 保护该目录）";
  if (!skipped.empty()) message += fmt::format("；{} 个文件因占用/权限跳过", skipped.size());
  return BackupDone{.backup_id = backup_id, .message = std::move(message)};
}

std::expected<void, std::string> verify_backup_gate(std::string_view backup_id) {
  // The backup is looked for wherever one may have been made: free space moves, so choosing the root anew
  // could point elsewhere.
  fs::path folder;
  // Only an id that is_uuid accepts is searched for among the locations.
  if (is_uuid(backup_id)) {
    for (const auto& location : backup_locations()) {
      std::error_code error;
      // The first location holding a manifest wins.
      if (fs::exists(fs::symlink_status(location / backup_id / std::string(kManifestName), error))) {
        folder = location / backup_id;
        break;
      }
    }
  }
  const bool found = !folder.empty();
  // When no manifest is found, the path serves only the error message: the root chosen now plus
  // the id, reported as missing.
  if (!found) folder = choose_backup_root().path / std::string(backup_id);
  const auto text = found ? platform::read_regular_file(folder / std::string(kManifestName), kMaxManifestBytes)
                          : std::expected<std::optional<std::string>, std::string>(std::nullopt);
  if (!text || !*text) {
    const std::string why =
        !text ? text.error() : std::make_error_code(std::errc::no_such_file_or_directory).message();
    return std::unexpected(fmt::format("备份 manifest 读取失败（{}）: {}", folder.string(), why));
  }
  const auto manifest = json::read<BackupManifest>(**text);
  if (!manifest) return std::unexpected(fmt::format("备份 manifest 解析失败: {}", manifest.error()));
  if (!manifest->verified) return std::unexpected(std::string("备份 manifest 标记为未通过校验"));
  // Both checks repeat the backup's own: the stored checksum against the stored list, then every
  // listed file against the disk.
  if (manifest->checksum != backup_checksum(manifest->files) || !reread_backup_files(folder, manifest->files)) {
    return std::unexpected(std::string(kGateReadBackFailed));
  }
  return {};
}

}  // namespace quillfen::reinstall::backup

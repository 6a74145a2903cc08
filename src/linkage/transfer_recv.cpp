#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/hardware.h"
#include "device_auth.h"
#include "encoding.h"
#include "linkage/crypto.h"
#include "linkage/keypair.h"
#include "linkage/transfer.h"
#include "log.h"
#include "platform/durable.h"
#include "self_service.h"

namespace quillfen::linkage {

namespace {

constexpr std::string_view kTarget = "quillfen_client::linkage::transfer_recv";
constexpr std::string_view kPartSuffix = ".quillfen-part";
constexpr std::size_t kPartTagBytes = 8;
constexpr std::size_t kPartTagLength = 2 * kPartTagBytes;  // in lowercase hex
// What a temporary name adds to the name it stands for: ".<16 hex>.quillfen-part".
constexpr std::size_t kPartSuffixBytes = 1 + kPartTagLength + kPartSuffix.size();

struct MdFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Whether the service refused an account request with 403, the answer it gives a computer it manages for
// the family: on the request itself, or on the renewal of the account token that such a computer always
// needs, whose text ends with the service's error text and so with the status of its answer.
bool refused_with_403(const std::expected<cloud::Response, std::string>& answer) {
  if (answer) return answer->status == 403;
  constexpr std::string_view kClosing = "）";
  std::string_view text = answer.error();
  while (text.ends_with(kClosing)) text.remove_suffix(kClosing.size());
  const std::string refused = cloud::status_text(403);
  return text.ends_with("（" + refused) || text.ends_with("服务端错误 " + refused);
}

// Whether the chunk-0 key belongs to another device of this account, as the account's device list says.
std::expected<void, std::string> check_sender(std::string_view hardware_id, std::string_view sender_key,
                                              std::string_view own_public) {
  constexpr std::string_view kUnknownSender = "发送方公钥不属于本账号的其他设备，已拒绝接收";
  if (sender_key == own_public) return std::unexpected(std::string(kUnknownSender));
  auto listed = self_service::account_get(hardware_id, kDevicesPath);
  // A computer paired to a family member's account has only its device login, and the service refuses it
  // the account's devices. Its transfers are then taken on the keys they carry, which the manifest's
  // signature binds, as receiving is all such a computer can do. Any other failure refuses the transfer.
  if (refused_with_403(listed) && device_auth::login_state(hardware_id).managed) {
    log::warn(kTarget, "[linkage] 托管设备读不到账号的设备列表，按传输自带的密钥接收: {}",
              listed ? cloud::server_error_text(*listed) : listed.error());
    return {};
  }
  auto answer = cloud::successful(std::move(listed));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const auto body = json::read<cloud::Json>(answer->body);
  if (!body) return std::unexpected(std::string(cloud::kDecodeError));
  const auto own_device = self_service::current_device_id(hardware_id);
  for (const auto& device : self_service::take_list_field(*body, "devices")) {
    if (!device.is_object()) continue;
    const auto id = device.find("device_id");
    const auto key = device.find("linkage_pubkey");
    if (key == device.end() || !key->is_string()) continue;
    if (own_device && id != device.end() && id->is_string() && id->get<std::string>() == *own_device) continue;
    const auto registered = base64_decode_strict(key->get<std::string>());
    if (registered && *registered == sender_key) return {};
  }
  return std::unexpected(std::string(kUnknownSender));
}

// What the system refused while the receive wrote into its folder, naming the file or folder at which it
// refused: "写入 {path} 失败：{the system's reason}". Making a folder, creating, writing, flushing or naming a
// file all read alike: the interface tells such failures, which another folder could avoid, by this lead.
std::string write_refusal(const std::filesystem::path& path, const std::error_code& error) {
  return fmt::format("{}{} 失败：{}", kWriteLead, path_text(path), error.message());
}

// How much of the file name `name` its temporary name keeps in a folder whose names take at most `limit`
// bytes: all of it when the temporary name fits whole, otherwise as much as fits (none of it, where the tag
// and the suffix take every byte), cut at the start of a character, so that every name the folder takes can
// be received.
std::string_view part_stem(std::string_view name, std::size_t limit) {
  if (name.size() + kPartSuffixBytes <= limit || limit < kPartSuffixBytes) return name;
  std::size_t kept = limit - kPartSuffixBytes;
  while (kept > 0 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) --kept;
  return name.substr(0, kept);
}

// The temporary name of the file `name` in a folder whose names take at most `limit` bytes, for the receive
// whose tag is `tag`: "<stem>.<tag>.quillfen-part", the stem as part_stem says.
std::string part_name(std::string_view name, std::string_view tag, std::size_t limit) {
  return fmt::format("{}.{}{}", part_stem(name, limit), tag, kPartSuffix);
}

// A name taken apart as part_name puts one together, when it has that shape with a tag this client draws:
// "<stem>.<16 lowercase hex>.quillfen-part", the stem possibly empty.
struct PartName {
  std::string_view stem;
  std::string_view tag;
};

std::optional<PartName> split_part_name(std::string_view name) {
  if (name.size() < kPartSuffixBytes || !name.ends_with(kPartSuffix)) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - kPartSuffixBytes);
  const std::string_view tag = name.substr(stem.size() + 1, kPartTagLength);
  const auto lowercase_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (name[stem.size()] != '.' || !std::ranges::all_of(tag, lowercase_hex)) return std::nullopt;
  return PartName{stem, tag};
}

// Whether the system takes the path of a file whole. The file's own path is what the user finds it by;
// the writer reaches its longer temporary name only from the folder's handle, never by a path.
bool path_fits(const std::filesystem::path& file) { return file.native().size() <= platform::max_path_bytes(); }

// Refuses, before any folder is made, a file the save folder cannot take: a name of it longer than the
// folder's names may be (`limit` bytes), or its path longer than the system takes whole. The refusal names
// the file as the sender named it.
std::expected<void, std::string> check_names_fit(const std::filesystem::path& save_dir, const Manifest& manifest,
                                                 std::size_t limit) {
  const auto too_long = [](const std::filesystem::path& path) {
    return std::unexpected(write_refusal(path, std::make_error_code(std::errc::filename_too_long)));
  };
  const auto destination = save_dir / manifest.root_label;
  if (manifest.root_label.size() > limit) return too_long(destination);
  for (const auto& entry : manifest.files) {
    auto file = destination;
    const auto components = path_components(entry.path);
    for (const auto name : components) file /= std::string(name);
    if (std::ranges::any_of(components, [&](std::string_view name) { return name.size() > limit; })) {
      return too_long(file);
    }
    if (!path_fits(file)) return too_long(file);
  }
  return {};
}

// Puts the plain stream back into files. Every file is written under a temporary name beside its final
// one, `part_name` with a tag drawn for this receive, and takes its final name, replacing a file of that
// name, once it is complete and matched its hash. When the writer goes, only what was not verified is
// removed: the file it was writing and the folders it created that hold nothing; the files verified before a
// failure stay.
//
// The writer opens the destination once and works beneath that handle: every folder it makes or enters and
// every file it creates, renames or removes is reached from its parent folder's handle, never through a
// link. A folder on the way moved elsewhere, with a link or another folder put at its name, can make the
// receive fail (before it opens or names a file it checks that the path still leads to the folders it
// entered) but never makes it write outside the folders it opened.
class ReceiveWriter {
 public:
  ReceiveWriter(std::filesystem::path save_dir, std::string root_label, const std::vector<FileEntry>& files,
                std::string tag, std::function<void(CheckedStep)> after_check,
                std::optional<std::size_t> max_name_bytes)
      : save_dir_(std::move(save_dir)),
        root_label_(std::move(root_label)),
        destination_(save_dir_ / root_label_),
        files_(files),
        tag_(std::move(tag)),
        after_check_(std::move(after_check)),
        max_name_bytes_(max_name_bytes) {}
  ReceiveWriter(const ReceiveWriter&) = delete;
  ReceiveWriter& operator=(const ReceiveWriter&) = delete;
  ~ReceiveWriter() { discard(); }

  // Opens the save folder, which is there by now, and the destination in it, creating that.
  std::expected<void, std::string> prepare() {
    auto save = platform::FolderHandle::open(save_dir_);
    if (!save) return std::unexpected(write_refusal(save_dir_, save.error()));
    save_.emplace(std::move(*save));
    auto destination = enter(*save_, root_label_, destination_, {});
    if (!destination) return std::unexpected(destination.error());
    chain_.push_back({root_label_, destination->identity()});
    root_.emplace(std::move(*destination));
    remove_stale_parts();
    return {};
  }

  std::expected<bool, std::string> write(std::string_view data) {
    while (!data.empty()) {
      if (!open_) {
        if (index_ >= files_.size()) return std::unexpected(std::string("接收字节超出 manifest 声明总量"));
        if (auto opened = open_next(); !opened) return opened;
      }
      const auto& entry = files_[index_];
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), entry.size - written_));
      if (std::fwrite(data.data(), 1, n, open_.get()) != n) {
        return std::unexpected(write_refusal(part_, std::error_code(errno, std::generic_category())));
      }
      EVP_DigestUpdate(hash_.get(), data.data(), n);
      written_ += n;
      data.remove_prefix(n);
      if (written_ == entry.size) {
        if (auto closed = close_current(); !closed) return closed;
      }
    }
    while (!open_ && index_ < files_.size() && files_[index_].size == 0) {
      if (auto opened = open_next(); !opened) return opened;
      if (auto closed = close_current(); !closed) return closed;
    }
    return !open_ && index_ >= files_.size();
  }

  // Makes the received files' names durable; the writer then leaves every folder it made.
  void commit() {
    flush_current();
    made_.clear();
  }

 private:
  // A folder on the way from the destination to the file being written, as it was when the writer entered it.
  struct EnteredFolder {
    std::string name;
    platform::FolderIdentity identity;
  };
  // A folder this writer created, by its names below the destination (none: the destination itself).
  struct MadeFolder {
    std::vector<std::string> below;
    platform::FolderIdentity identity;
  };

  // The folder `name` in `parent`, created unless it is there; a link in its place is refused, so no
  // write leaves the destination. `path` names it in texts; `below`, its names under the destination, finds
  // it again for the clean-up when this writer created it.
  std::expected<platform::FolderHandle, std::string> enter(const platform::FolderHandle& parent,
                                                           const std::string& name, const std::filesystem::path& path,
                                                           std::vector<std::string> below) {
    const auto made = parent.make_folder(name);
    if (!made && made.error() != std::errc::file_exists) return std::unexpected(write_refusal(path, made.error()));
    auto opened = parent.open_folder(name);
    if (!opened) {
      switch (parent.entry_kind(name)) {
        case platform::EntryKind::Link:
          return std::unexpected(fmt::format("{}{} 是链接，已拒绝写入", kDestinationLead, path_text(path)));
        case platform::EntryKind::File:
        case platform::EntryKind::Other:
          return std::unexpected(fmt::format("{} 已存在且不是目录", path_text(path)));
        default:
          return std::unexpected(write_refusal(path, opened.error()));
      }
    }
    if (made) made_.push_back({std::move(below), opened->identity()});
    return std::move(*opened);
  }

  // Where the entered folder at `depth` is (0: the destination).
  std::filesystem::path entered_path(std::size_t depth) const {
    auto path = destination_;
    for (std::size_t i = 1; i <= depth; ++i) path /= chain_[i].name;
    return path;
  }

  // The longest name `folder` takes.
  std::size_t name_limit(const platform::FolderHandle& folder) const {
    return max_name_bytes_.value_or(folder.max_name_bytes());
  }

  void checked(CheckedStep step) const {
    if (after_check_) after_check_(step);
  }

  // The folder the file being written goes into.
  const platform::FolderHandle& current() const { return current_ ? *current_ : *root_; }

  void flush_current() {
    if (current_named_) current().flush();
    current_named_ = false;
  }

  std::expected<bool, std::string> open_next() {
    const auto components = path_components(files_[index_].path);
    const std::span<const std::string_view> below = std::span(components).first(components.size() - 1);
    auto folder = destination_;
    for (const auto name : below) folder /= std::string(name);
    const std::string target_name(components.back());
    const bool same_folder = chain_.size() == below.size() + 1 &&
                             std::ranges::equal(below, std::span(chain_).subspan(1), {}, {}, &EnteredFolder::name);
    if (!same_folder) {
      if (auto entered = enter_folders(below); !entered) return std::unexpected(entered.error());
    }
    const std::string temporary = part_name(target_name, tag_, name_limit(current()));
    // The file goes into the folder the writer holds, whatever its path now leads to; the receive goes on
    // only while the path still leads there.
    if (auto inside = folders_still_inside(); !inside) return std::unexpected(inside.error());
    checked(CheckedStep::CreatePart);
    auto file = current().create_file(temporary);
    if (!file) return std::unexpected(part_refusal(folder / temporary, current().entry_kind(temporary), file.error()));
    open_ = std::move(*file);
    part_name_ = temporary;
    target_name_ = target_name;
    part_ = folder / temporary;
    target_ = folder / target_name;
    hash_.reset(EVP_MD_CTX_new());
    EVP_DigestInit_ex(hash_.get(), EVP_sha256(), nullptr);
    written_ = 0;
    return false;
  }

  // Goes from the folder the last file went into to the folders `below` under the destination, making those
  // that are not there. Only the folder it ends in is held open: a file however deep takes few handles.
  std::expected<void, std::string> enter_folders(std::span<const std::string_view> below) {
    flush_current();
    current_.reset();
    std::size_t kept = 1;
    while (kept < chain_.size() && kept <= below.size() && chain_[kept].name == below[kept - 1]) ++kept;
    chain_.resize(kept);
    if (auto inside = folders_still_inside(); !inside) return inside;
    std::optional<platform::FolderHandle> walked;
    std::vector<std::string> names;
    for (std::size_t depth = 1; depth <= below.size(); ++depth) {
      names.emplace_back(below[depth - 1]);
      const auto& parent = walked ? *walked : *root_;
      if (depth < kept) {
        auto next = parent.open_folder(names.back());
        if (!next || next->identity() != chain_[depth].identity) return std::unexpected(changed(entered_path(depth)));
        walked = std::move(*next);
        continue;
      }
      auto next = enter(parent, names.back(), entered_path(depth - 1) / names.back(), names);
      if (!next) return std::unexpected(next.error());
      chain_.push_back({names.back(), next->identity()});
      walked = std::move(*next);
    }
    current_ = std::move(walked);
    return {};
  }

  // Why the temporary file could not be created, naming it; `there` is what stands at its name.
  static std::string part_refusal(const std::filesystem::path& part, platform::EntryKind there,
                                  const std::error_code& error) {
    if (error == std::errc::file_exists) {
      const std::string_view what = there == platform::EntryKind::Link     ? "是链接"
                                    : there == platform::EntryKind::Folder ? "是目录"
                                                                           : "已被占用";
      return fmt::format("{}{} {}，已拒绝写入", kPartFileLead, path_text(part), what);
    }
    return write_refusal(part, error);
  }

  // The file stays open until it has its final name: the handle says which file the bytes went into, and
  // the temporary name must still name that one when it is renamed.
  std::expected<bool, std::string> close_current() {
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_DigestFinal_ex(hash_.get(), digest, &size);
    if (auto durable = platform::flush_to_disk(open_.get()); !durable) {
      return std::unexpected(write_refusal(part_, durable.error()));
    }
    if (encoding::to_hex({reinterpret_cast<const char*>(digest), size}) != files_[index_].sha256) {
      return std::unexpected(fmt::format("文件 {} 哈希校验失败", files_[index_].path));
    }
    if (auto ours = still_written_file(); !ours) return std::unexpected(ours.error());
    checked(CheckedStep::RenamePart);
    if (auto renamed = current().rename(part_name_, target_name_); !renamed) {
      return std::unexpected(write_refusal(target_, renamed.error()));
    }
    current_named_ = true;
    open_.reset();
    part_name_.clear();
    ++index_;
    return false;
  }

  // Whether the temporary name still names the file this receive wrote; what else is there now is
  // someone else's, named in the refusal.
  std::expected<void, std::string> still_written_file() const {
    if (auto inside = folders_still_inside(); !inside) return inside;
    const auto& folder = current();
    const auto ours = folder.names_file(part_name_, open_.get());
    if (!ours) return std::unexpected(write_refusal(part_, ours.error()));
    if (*ours) return {};
    const auto there = folder.entry_kind(part_name_);
    const std::string_view what = there == platform::EntryKind::Missing  ? "已不存在"
                                  : there == platform::EntryKind::Link   ? "已被换成链接"
                                  : there == platform::EntryKind::Folder ? "已被换成目录"
                                                                         : "已被换成其他文件";
    return std::unexpected(fmt::format("{}{} {}，不是本次接收写入的文件，已拒绝接收", kPartFileLead, path_text(part_), what));
  }

  // Whether the destination and the folders in it down to the file being written still stand at their
  // paths: one moved away, with a link or another folder put at its name, takes the files written there out
  // of the place the user sees.
  std::expected<void, std::string> folders_still_inside() const {
    auto path = destination_;
    for (std::size_t depth = 0; depth < chain_.size(); ++depth) {
      if (depth > 0) path /= chain_[depth].name;
      if (platform::folder_identity(path) != chain_[depth].identity) return std::unexpected(changed(path));
    }
    return {};
  }

  // The refusal for a folder of the receive that `path` no longer names, saying what is there now.
  static std::string changed(const std::filesystem::path& path) {
    std::error_code ignored;
    const auto status = std::filesystem::symlink_status(path, ignored);
    const std::string_view what = std::filesystem::is_symlink(status)     ? "已被换成链接"
                                  : std::filesystem::is_directory(status) ? "已被换成其他目录"
                                                                          : "已不是目录";
    return fmt::format("{}{} {}，已拒绝接收", kDestinationLead, path_text(path), what);
  }

  // Calls `use` with the folder at `below` under the destination the writer holds, reached without
  // following a link; not at all when it cannot be reached.
  template <class Use>
  void in_folder(std::span<const std::string> below, Use use) const {
    if (!root_) return;
    std::optional<platform::FolderHandle> reached;
    for (const auto& name : below) {
      auto next = (reached ? *reached : *root_).open_folder(name);
      if (!next) return;
      reached = std::move(*next);
    }
    use(reached ? *reached : *root_);
  }

  // The temporary files that killed receives left for the files of this manifest: in each folder the
  // manifest writes into, the plain files named as `part_name` names the temporary file of a name written
  // there, under any tag this client draws, unless the manifest names that file itself. Under the
  // destination's hold no running receive writes here. The user's other files stay, whatever their names;
  // no folder is descended into and none behind a link.
  void remove_stale_parts() {
    std::map<std::vector<std::string>, std::set<std::string, std::less<>>> names_by_folder;
    for (const auto& entry : files_) {
      const auto components = path_components(entry.path);
      std::vector<std::string> folder(components.begin(), components.end() - 1);
      names_by_folder[std::move(folder)].emplace(components.back());
    }
    for (const auto& [below, names] : names_by_folder) {
      in_folder(below, [&](const platform::FolderHandle& folder) {
        const auto listed = folder.names();
        if (!listed) return;
        const std::size_t limit = name_limit(folder);
        std::map<std::string_view, std::string_view, std::less<>> written_by_stem;  // a name written here
        for (const auto& name : names) written_by_stem.emplace(part_stem(name, limit), name);
        for (const auto& name : *listed) {
          const auto part = split_part_name(name);
          if (!part) continue;
          const auto written = written_by_stem.find(part->stem);
          if (written != written_by_stem.end() && part_name(written->second, part->tag, limit) == name &&
              !names.contains(name) && folder.entry_kind(name) == platform::EntryKind::File) {
            folder.remove_file(name);
          }
        }
      });
    }
  }

  // Removes only what this writer made and still finds there: a name that now stands for something else
  // (a link, a folder, a file of the user's) is left as it is. The file being written goes only while its
  // path still leads to it: once a folder on the way was moved, what it wrote there stays.
  void discard() {
    if (open_ && !part_name_.empty() && folders_still_inside() &&
        current().names_file(part_name_, open_.get()).value_or(false)) {
      checked(CheckedStep::RemovePart);
      current().remove_file(part_name_);
    }
    open_.reset();
    // A folder that holds a verified file is not empty, and removing it fails and keeps it.
    for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
      if (made->below.empty()) {
        if (save_ && save_->folder_identity(root_label_) == made->identity) save_->remove_folder(root_label_);
        continue;
      }
      const std::span<const std::string> below(made->below);
      in_folder(below.first(below.size() - 1), [&](const platform::FolderHandle& parent) {
        if (parent.folder_identity(below.back()) == made->identity) parent.remove_folder(below.back());
      });
    }
    flush_current();
  }

  std::filesystem::path save_dir_;
  std::string root_label_;
  std::filesystem::path destination_;
  const std::vector<FileEntry>& files_;
  std::string tag_;  // in the temporary names
  std::function<void(CheckedStep)> after_check_;
  std::optional<std::size_t> max_name_bytes_;  // the folders' own limit when none
  std::optional<platform::FolderHandle> save_;
  std::optional<platform::FolderHandle> root_;  // the destination
  // The destination, then the folders down to the one the file being written goes into, of which only
  // that last one is held open.
  std::vector<EnteredFolder> chain_;
  std::optional<platform::FolderHandle> current_;  // that last folder, when it is not the destination
  bool current_named_ = false;  // a file took its final name in it since its names were last flushed
  std::vector<MadeFolder> made_;   // created by this writer, in the order it created them
  std::size_t index_ = 0;
  platform::OpenFile open_;
  std::uint64_t written_ = 0;
  std::unique_ptr<EVP_MD_CTX, MdFree> hash_;
  std::string part_name_;    // the temporary name of the file being written; empty once it is verified
  std::string target_name_;  // its final name
  std::filesystem::path part_, target_;  // both in full, for texts
};

// The tag of this receive's temporary names: the one asked for, or fresh random bytes in hex.
std::expected<std::string, std::string> part_tag(const ReceiveRequest& request) {
  if (request.part_tag) return *request.part_tag;
  auto bytes = random_bytes(kPartTagBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return encoding::to_hex(*bytes);
}

bool plain_visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

std::expected<std::filesystem::path, std::string> run_receive(std::string_view hardware_id,
                                                              const ReceiveRequest& request,
                                                              const ProgressSink& progress) {
  const auto keys = load_linkage_keys();
  if (!keys) return std::unexpected(std::string(kNoKeyPair));
  progress({request.task_id, "recv", 0, 0, "running", std::nullopt});

  // Chunk 0 may be as large as its limit: it may take as long as that needs on a slow line.
  auto chunk_zero_limits = cloud::transfer_limits(request.max_manifest_chunk, request.stall_limit);
  chunk_zero_limits.max_answer_bytes = request.max_manifest_chunk;
  std::optional<cloud::Response> first;
  for (int attempt = 0; attempt < kChunkZeroAttempts; ++attempt) {
    auto answer = device_auth::device_get(hardware_id, chunk_path(request.task_id, 0), {}, chunk_zero_limits);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // Spelled out: g++ 12 misreads the opaque check here as freeing a non-heap object.
    if (answer->status >= 200 && answer->status <= 299) {
      first = std::move(*answer);
      break;
    }
    if (answer->status != 409) {
      return std::unexpected(fmt::format("manifest 块下载被拒: {}", cloud::server_error_text(*answer)));
    }
    if (attempt + 1 < kChunkZeroAttempts) std::this_thread::sleep_for(request.chunk_zero_pause);
  }
  if (!first) return std::unexpected(std::string("等待源端上传超时（2 小时）"));
  if (first->body.size() < kMinManifestChunk) return std::unexpected(std::string("manifest 块长度非法"));

  const std::string_view sender_key = std::string_view(first->body).substr(0, kKeyBytes);
  if (auto known = check_sender(hardware_id, sender_key, keys->x25519_public); !known) return std::unexpected(known.error());
  const auto key = derive_transfer_key(keys->x25519_secret, sender_key);
  if (!key) return std::unexpected(key.error());
  std::string plain;
  if (auto opened = open_chunk(*key, std::string_view(first->body).substr(kKeyBytes), plain); !opened) {
    return std::unexpected(opened.error());
  }
  first.reset();
  auto manifest = json::read<Manifest>(plain);
  // Chunk 0 may be far larger than a data chunk: its text is not kept as the data chunks' buffer.
  plain = std::string();
  if (!manifest) return std::unexpected(fmt::format("manifest 解析失败: {}", manifest.error()));
  if (auto verified = verify_manifest(*manifest); !verified) return std::unexpected(verified.error());
  if (auto bounded = check_manifest_bounds(*manifest); !bounded) return std::unexpected(bounded.error());
  if (auto named = check_manifest_names(*manifest); !named) return std::unexpected(named.error());
  log::info(kTarget, "[linkage] 接收开始 task={} root={} files={} total={}B chunks={}", request.task_id,
            manifest->root_label, manifest->files.size(), manifest->total_bytes, manifest->chunk_count);

  const std::size_t name_limit = request.max_name_bytes.value_or(platform::max_name_bytes(request.save_dir));
  if (auto fits = check_names_fit(request.save_dir, *manifest, name_limit); !fits) return std::unexpected(fits.error());
  const auto destination = request.save_dir / manifest->root_label;
  std::error_code error;
  std::filesystem::create_directories(request.save_dir, error);
  if (error) return std::unexpected(write_refusal(request.save_dir, error));
  const auto held_folder = std::filesystem::weakly_canonical(destination, error);
  if (error) return std::unexpected(write_refusal(destination, error));
  // Declared before the writer, so that the hold outlasts the writer's clean-up.
  const auto hold = DestinationHold::take(held_folder, destination);
  if (!hold) return std::unexpected(hold.error());
  const auto tag = part_tag(request);
  if (!tag) return std::unexpected(tag.error());
  ReceiveWriter writer(request.save_dir, manifest->root_label, manifest->files, *tag, request.after_check,
                       request.max_name_bytes);
  if (auto prepared = writer.prepare(); !prepared) return std::unexpected(prepared.error());
  std::uint64_t received = 0;
  for (std::uint64_t i = 1; i <= manifest->chunk_count; ++i) {
    auto answer = device_auth::device_get(hardware_id, chunk_path(request.task_id, i), {},
                                          cloud::transfer_limits(kChunkBytes + kSealOverhead, request.stall_limit));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!cloud::is_success(answer->status)) {
      return std::unexpected(fmt::format("块 {} 下载被拒: {}", i, cloud::server_error_text(*answer)));
    }
    const auto header = answer->header("X-Chunk-SHA256");
    if (header && plain_visible_ascii(*header) && sha256(answer->body) != *header) {
      return std::unexpected(fmt::format("块 {} sha256 校验失败", i));
    }
    const std::uint64_t expected = std::min<std::uint64_t>(kChunkBytes, manifest->total_bytes - (i - 1) * kChunkBytes);
    if (answer->body.size() != expected + kSealOverhead) {
      return std::unexpected(fmt::format("块 {} 长度与 manifest 不符", i));
    }
    if (auto opened = open_chunk(*key, answer->body, plain); !opened) return std::unexpected(opened.error());
    received += plain.size();
    if (auto written = writer.write(plain); !written) return std::unexpected(written.error());
    progress({request.task_id, "recv", received, manifest->total_bytes, "running", std::nullopt});
  }
  const auto complete = writer.write({});
  if (!complete) return std::unexpected(complete.error());
  if (!*complete) return std::unexpected(std::string("数据块与 manifest 声明不符（文件未收齐）"));
  if (received != manifest->total_bytes) {
    return std::unexpected(fmt::format("接收字节数 {} 与 manifest 声明 {} 不符", received, manifest->total_bytes));
  }
  writer.commit();

  const auto finish = device_auth::device_post(
      hardware_id,
      fmt::format("/api/v1/device/linkage/transfers/{}/finish-download", cloud::percent_encode(request.task_id)),
      cloud::Json::object());
  if (!finish) return std::unexpected(finish.error());
  if (!cloud::is_success(finish->status)) {
    return std::unexpected(fmt::format("finish-download 被拒: {}", cloud::server_error_text(*finish)));
  }
  log::info(kTarget, "[linkage] 接收完成 task={} → {}", request.task_id, path_text(destination));
  progress({request.task_id, "recv", manifest->total_bytes, manifest->total_bytes, "done", std::nullopt});
  return destination;
}

void receive_transfer(const shell::AppHandle& app, ReceiveRequest request) {
  const auto emit = [&](const TransferProgress& progress) { app.emit("transfer-progress", progress_to_json(progress)); };
  std::expected<std::filesystem::path, std::string> outcome;
  try {
    const std::string hardware_id = hardware::compute_fingerprint().id;
    outcome = run_receive(hardware_id, request, emit);
  } catch (const std::exception& error) {
    outcome = std::unexpected(std::string(error.what()));
  }
  if (!outcome) {
    log::warn(kTarget, "[linkage] 接收失败 task={}: {}", request.task_id, outcome.error());
    emit({request.task_id, "recv", 0, 0, "error", outcome.error()});
  }
}

}  // namespace quillfen::linkage

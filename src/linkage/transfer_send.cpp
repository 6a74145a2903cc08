/*
 * Sends a folder to another device of the account as an encrypted upload in numbered chunks.
 * run_send checks the target's X25519 key, derives a transfer key, vets, hashes and size-checks
 * the folder's files, then signs a manifest. Chunk 0 is this device's public key followed by the
 * sealed manifest. Chunks 1 to chunk_count hold the sealed bytes of every file read end to end by
 * PlainStream, and a finish-upload post names the manifest hash. send_transfer turns progress and
 * the outcome, exceptions included, into transfer-progress events.
 */
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/hardware.h"
#include "device_auth.h"
#include "linkage/crypto.h"
#include "linkage/keypair.h"
#include "linkage/transfer.h"
#include "log.h"

namespace quillfen::linkage {

namespace {

constexpr std::string_view kTarget = "quillfen_client::linkage::transfer_send";

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// Reads errno as it stands, so it must run straight after the failing fopen, fread or ferror.
std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// The plain stream: the files one after another, each read until it reports its end.
class PlainStream {
 public:
  // files_ is held by reference, so the vector must outlive the stream; run_send passes
  // core.files, which lives through the whole chunk loop.
  PlainStream(const std::filesystem::path& folder, const std::vector<FileEntry>& files) : folder_(folder), files_(files) {}

  // Fills `buffer` up to `capacity` bytes; shorter only when the last file has ended.
  std::expected<void, std::string> fill(std::string& buffer, std::size_t capacity) {
    buffer.resize(capacity);
    std::size_t filled = 0;
    // Chunks run across file boundaries. Example: capacity 8 with files of 5 and 10 bytes gives a
    // first fill of 5 + 3 bytes and a second fill of the remaining 7, after which no file is left
    // and the loop stops.
    while (filled < capacity) {
      if (!file_) {
        if (next_ == files_.size()) break;
        // Entry paths are relative to folder_ and are opened in binary mode, so bytes pass
        // unchanged.
        file_.reset(std::fopen((folder_ / files_[next_].path).c_str(), "rb"));
        if (!file_) return std::unexpected(errno_text());
        ++next_;
      }
      const std::size_t n = std::fread(buffer.data() + filled, 1, capacity - filled, file_.get());
      filled += n;
      // A short read does not end a file; only a read of zero bytes does, and ferror then tells a
      // real failure from the file's end.
      if (n == 0) {
        if (std::ferror(file_.get()) != 0) return std::unexpected(errno_text());
        file_.reset();
      }
    }
    buffer.resize(filled);
    return {};
  }

 private:
  std::filesystem::path folder_;
  const std::vector<FileEntry>& files_;
  std::size_t next_ = 0;
  File file_;
};

}  // namespace

// Strips ASCII whitespace from both ends; input made only of spaces gives an empty string.
std::string trimmed(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string chunk_path(std::string_view task_id, std::uint64_t chunk) {
  return fmt::format("/api/v1/device/linkage/transfers/{}/chunks/{}", cloud::percent_encode(task_id), chunk);
}

// sealed is moved into the request body and handed back afterwards, so the caller keeps its buffer
// and reserved capacity for the next chunk.
std::expected<void, std::string> upload_chunk(std::string_view hardware_id, std::string_view task_id,
                                              std::uint64_t chunk, std::string& sealed,
                                              std::chrono::milliseconds stall_limit) {
  const std::string path = chunk_path(task_id, chunk);
  cloud::Request request{.method = "POST",
                         .url = cloud::api_base() + path,
                         .headers = {{"Content-Type", "application/octet-stream"}},
                         .body = std::move(sealed)};
  // The body size is taken before sending because it sets the transfer limits for this request.
  const std::size_t size = request.body->size();
  auto answer = device_auth::device_send(hardware_id, "POST(raw)", path, request, cloud::transfer_limits(size, stall_limit));
  // The buffer is returned before the answer is checked, so the caller gets it back on failure
  // too.
  sealed = std::move(*request.body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!cloud::is_success(answer->status)) {
    return std::unexpected(fmt::format("块 {} 上传被拒: {}", chunk, cloud::server_error_text(*answer)));
  }
  return {};
}

// Returns the manifest hash on success. All checks on the keys, names, manifest size and byte
// limits run before anything is uploaded.
std::expected<std::string, std::string> run_send(std::string_view hardware_id, const SendRequest& request,
                                                 const ProgressSink& progress) {
  const auto keys = load_linkage_keys();
  if (!keys) return std::unexpected(std::string(kNoKeyPair));
  const auto target = base64_decode_strict(trimmed(request.target_pubkey));
  if (!target) return std::unexpected(std::string("目标公钥不是合法 base64"));
  if (target->size() != kKeyBytes) return std::unexpected(std::string("目标公钥长度不为 32 字节"));
  // Sending to one's own public key is refused before any key derivation.
  if (*target == keys->x25519_public) return std::unexpected(std::string("目标公钥与本机公钥相同，无法发给自己"));
  const auto key = derive_transfer_key(keys->x25519_secret, *target);
  if (!key) return std::unexpected(key.error());

  const std::string root_label = root_label_of(request.folder);
  auto walked = walk_folder(request.folder);
  if (!walked) return std::unexpected(walked.error());
  if (walked->empty()) return std::unexpected(std::string("目录里没有可传文件"));
  // A name the receiver refuses would fail the transfer only after the whole upload.
  if (auto named = check_names_to_send(request.folder, *walked); !named) return std::unexpected(named.error());
  // The receiver reads chunk 0 within the same limit; over it, the transfer would fail only after the upload.
  if (auto fits = check_manifest_chunk_size(root_label, *walked, request.max_manifest_chunk); !fits) {
    return std::unexpected(fits.error());
  }
  auto files = hash_files(*walked);
  // A large folder's walk is as large as its manifest again; it is not kept through the upload.
  walked = std::vector<WalkedFile>();
  if (!files) return std::unexpected(std::move(files.error()));
  std::uint64_t total = 0;
  // A separate first pass means an oversized single file is reported as that, even when the total
  // is also over its limit.
  for (const auto& file : *files) {
    if (file.size > kMaxFileBytes) return std::unexpected(std::string("存在超过 2GB 的单文件（V1 上限）"));
  }
  for (const auto& file : *files) {
    // The total is checked after each addition, so the loop stops at the first file that takes it
    // over kMaxTotalBytes.
    total += file.size;
    if (total > kMaxTotalBytes) return std::unexpected(std::string("目录总大小超过 10GB（V1 上限）"));
  }
  // chunk_count_for(total) fixes how many data chunks the loop below sends.
  const ManifestCore core{kFormatVersion, root_label, std::move(*files), total, chunk_count_for(total)};
  std::string manifest_text;
  {
    const auto manifest = sign_manifest(core, keys->ed25519_seed);
    if (!manifest) return std::unexpected(manifest.error());
    manifest_text = json::compact(json::write(*manifest));
  }
  // The hash is computed from core, not from the JSON text, and is both sent with finish-upload
  // and returned.
  const std::string manifest_hash = compute_manifest_hash(core);
  log::info(kTarget, "[linkage] 发送开始 task={} files={} total={}B chunks={}", request.task_id, core.files.size(), total,
            core.chunk_count);

  {
    // Chunk 0 can be far larger than a data chunk; neither it nor the manifest text outlives its upload,
    // and the room for the key is made before sealing so that putting it in front copies nothing twice.
    std::string sealed;
    sealed.reserve(kKeyBytes + manifest_text.size() + kSealOverhead);
    // std::exchange moves the manifest text into seal_chunk and leaves the member empty, so the
    // text is not kept during the upload.
    if (auto ok = seal_chunk(*key, std::exchange(manifest_text, {}), sealed); !ok) return std::unexpected(ok.error());
    // Inserting the 32-byte public key at the front uses the capacity reserved above, giving chunk
    // 0 as key followed by sealed manifest.
    sealed.insert(0, keys->x25519_public);
    if (auto sent = upload_chunk(hardware_id, request.task_id, 0, sealed, request.stall_limit); !sent) return std::unexpected(sent.error());
  }
  // The first progress event reports 0 bytes, after the manifest chunk is accepted.
  progress({request.task_id, "send", 0, total, "running", std::nullopt});

  PlainStream stream(request.folder, core.files);
  std::string plain;
  plain.reserve(kChunkBytes);
  std::string sealed;
  sealed.reserve(kChunkBytes + kSealOverhead);
  std::uint64_t sent_bytes = 0;
  // Data chunks are numbered from 1, and the loop runs exactly chunk_count times; every fill is
  // kChunkBytes except possibly the last.
  for (std::uint64_t i = 1; i <= core.chunk_count; ++i) {
    if (auto filled = stream.fill(plain, kChunkBytes); !filled) return std::unexpected(filled.error());
    if (auto ok = seal_chunk(*key, plain, sealed); !ok) return std::unexpected(ok.error());
    if (auto sent = upload_chunk(hardware_id, request.task_id, i, sealed, request.stall_limit); !sent) return std::unexpected(sent.error());
    // Progress counts plaintext bytes, so after the last chunk sent_bytes equals total.
    sent_bytes += plain.size();
    progress({request.task_id, "send", sent_bytes, total, "running", std::nullopt});
  }

  const auto finish = device_auth::device_post(
      hardware_id, fmt::format("/api/v1/device/linkage/transfers/{}/finish-upload", cloud::percent_encode(request.task_id)),
      cloud::Json{{"manifest_hash", manifest_hash}});
  if (!finish) return std::unexpected(finish.error());
  if (!cloud::is_success(finish->status)) {
    return std::unexpected(fmt::format("finish-upload 被拒: {}", cloud::server_error_text(*finish)));
  }
  log::info(kTarget, "[linkage] 发送完成 task={} manifest_hash={}", request.task_id, manifest_hash);
  return manifest_hash;
}

// request is taken by value, so it stays alive for the whole send on this call.
void send_transfer(const shell::AppHandle& app, SendRequest request) {
  const auto emit = [&](const TransferProgress& progress) { app.emit("transfer-progress", progress_to_json(progress)); };
  std::uint64_t total = 0;
  std::expected<std::string, std::string> outcome;
  try {
    const std::string hardware_id = hardware::compute_fingerprint().id;
    outcome = run_send(hardware_id, request, [&](const TransferProgress& progress) {
      // The last reported total is kept so that the done event can report it; a failure emits 0
      // for both counts instead.
      total = progress.total_bytes;
      emit(progress);
    });
  } catch (const std::exception& error) {
    // Exceptions thrown from the fingerprint or from run_send become an ordinary error event
    // rather than escaping.
    outcome = std::unexpected(std::string(error.what()));
  }
  if (outcome) {
    emit({request.task_id, "send", total, total, "done", std::nullopt});
  } else {
    log::warn(kTarget, "[linkage] 发送失败 task={}: {}", request.task_id, outcome.error());
    emit({request.task_id, "send", 0, 0, "error", outcome.error()});
  }
}

}  // namespace quillfen::linkage

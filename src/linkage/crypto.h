#pragma once

// The format two devices of one account share for a folder transfer: the key agreement, the sealing of one
// chunk, the signed manifest and its hash, and the list of files of a folder. Every primitive is OpenSSL's.
//
// Chunk 0 is the sender's raw X25519 public key followed by the sealed compact JSON of the manifest; chunk
// i >= 1 is the sealed i-th MiB of the plain stream (all files one after another, in manifest order).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace quillfen::linkage {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kSealOverhead = kNonceBytes + kTagBytes;
inline constexpr std::uint64_t kChunkBytes = 1'048'576;
inline constexpr std::uint32_t kFormatVersion = 1;
// The limits of this version of the format, checked by the sender and again by the receiver.
inline constexpr std::uint64_t kMaxFileBytes = 2'147'483'648ULL;
inline constexpr std::uint64_t kMaxTotalBytes = 10'737'418'240ULL;
// A manifest chunk: the raw key and at least a sealed empty text.
inline constexpr std::size_t kMinManifestChunk = kKeyBytes + kSealOverhead;
// The most a manifest chunk may hold, key and seal included: the sender refuses a folder whose manifest
// would not fit before it uploads anything, and the receiver reads chunk 0 within it (data chunks keep
// their own exact size). A file with a 120-byte path takes at most 226 bytes of the manifest, so some
// 290,000 of them fit.
inline constexpr std::size_t kMaxManifestChunk = 64 * 1024 * 1024;

inline constexpr std::string_view kSealFailed = "块加密失败";
inline constexpr std::string_view kSealedTooShort = "密文块长度非法";
inline constexpr std::string_view kOpenFailed = "块解密失败（tag 校验不通过）";
inline constexpr std::string_view kZeroAgreement = "密钥协商结果全零，对端公钥非法";

using TransferKey = std::array<unsigned char, kKeyBytes>;

// The X25519 public key (32 raw bytes) of a 32-byte secret; the error is OpenSSL's refusal.
std::expected<std::string, std::string> x25519_public_from_secret(std::string_view secret);
// The Ed25519 public key (32 raw bytes) of a 32-byte seed.
std::expected<std::string, std::string> ed25519_public_from_seed(std::string_view seed);
// 64-byte pure Ed25519 signature of `message`.
std::expected<std::string, std::string> ed25519_sign(std::string_view seed, std::string_view message);
// Strict verification: neither the key nor R of small order, s below the group order, R recomputed equal.
bool ed25519_verify_strict(std::string_view public_key, std::string_view message, std::string_view signature);
// Whether 32 bytes decode to a point of the curve that is not of small order; the error says why not.
std::expected<void, std::string> check_ed25519_public(std::string_view public_key);

// X25519 of our secret with the peer's public key, then HKDF-SHA256 (no salt, info "quillfen-linkage-v1").
// An all-zero shared secret (a peer key of small order) is refused with kZeroAgreement.
std::expected<TransferKey, std::string> derive_transfer_key(std::string_view own_secret, std::string_view peer_public);

// Seals `plain` into `sealed` (resized to plain + 28): fresh random nonce, ciphertext, tag.
std::expected<void, std::string> seal_chunk(const TransferKey& key, std::string_view plain, std::string& sealed);
// Opens `sealed` into `plain` (resized); on failure `plain` is cleared, never half-filled.
std::expected<void, std::string> open_chunk(const TransferKey& key, std::string_view sealed, std::string& plain);

// Random bytes from OpenSSL's source.
std::expected<std::string, std::string> random_bytes(std::size_t count);
std::string sha256(std::string_view bytes);
std::string base64_encode(std::string_view bytes);
// Standard base64 with canonical padding (re-encoding gives the same text), else an error.
std::expected<std::string, std::string> base64_decode_strict(std::string_view text);

struct FileEntry {
  std::string path;  // relative, "/" separated
  std::uint64_t size = 0;
  std::string sha256;
};

constexpr auto json_record(const FileEntry*) {
  return json::record<FileEntry>("FileEntry", json::required("path", &FileEntry::path),
                                 json::required("size", &FileEntry::size),
                                 json::required("sha256", &FileEntry::sha256));
}

struct ManifestCore {
  std::uint32_t version = kFormatVersion;
  std::string root_label;
  std::vector<FileEntry> files;
  std::uint64_t total_bytes = 0;
  std::uint64_t chunk_count = 0;
};

constexpr auto json_record(const ManifestCore*) {
  using M = ManifestCore;
  return json::record<M>("ManifestCore", json::required("version", &M::version),
                         json::required("root_label", &M::root_label), json::required("files", &M::files),
                         json::required("total_bytes", &M::total_bytes),
                         json::required("chunk_count", &M::chunk_count));
}

struct Manifest {
  std::uint32_t version = kFormatVersion;
  std::string root_label;
  std::vector<FileEntry> files;
  std::uint64_t total_bytes = 0;
  std::uint64_t chunk_count = 0;
  std::string ed25519_pubkey;
  std::string signature;

  ManifestCore core() const { return {version, root_label, files, total_bytes, chunk_count}; }
};

constexpr auto json_record(const Manifest*) {
  using M = Manifest;
  return json::record<M>("Manifest", json::required("version", &M::version),
                         json::required("root_label", &M::root_label), json::required("files", &M::files),
                         json::required("total_bytes", &M::total_bytes),
                         json::required("chunk_count", &M::chunk_count),
                         json::required("ed25519_pubkey", &M::ed25519_pubkey),
                         json::required("signature", &M::signature));
}

// Data chunks for `total_bytes`: rounded up, 0 for 0.
constexpr std::uint64_t chunk_count_for(std::uint64_t total_bytes) {
  return total_bytes / kChunkBytes + (total_bytes % kChunkBytes != 0 ? 1 : 0);
}

// SHA-256 (lowercase hex) of the manifest core's compact JSON, keys in declaration order.
std::string compute_manifest_hash(const ManifestCore& core);

// The manifest of `core` signed with the Ed25519 `seed`.
std::expected<Manifest, std::string> sign_manifest(const ManifestCore& core, std::string_view seed);

// Verifies the signature; the error is the receiver's text for the first fault.
std::expected<void, std::string> verify_manifest(const Manifest& manifest);

// After the signature: the totals, the chunk count and the limits of the format, so that a signed but
// inconsistent manifest is refused before anything is written. The version is signed but not examined.
std::expected<void, std::string> check_manifest_bounds(const Manifest& manifest);

// Refuses a root label or paths that could leave the destination or name something other than a plain file
// on any system (see the .cpp for the rules); the error names the offending label or path. The receiver's
// rule, which the sender checks before it offers a folder.
std::expected<void, std::string> check_transfer_names(std::string_view root_label,
                                                      std::span<const std::string_view> paths);
std::expected<void, std::string> check_manifest_names(const Manifest& manifest);

// The components of a manifest path, which "/" and "\" both separate; empty components are kept.
std::vector<std::string_view> path_components(std::string_view path);

// One file found by walking a folder: its relative path ("/" separated), its size and where it lies.
struct WalkedFile {
  std::string path;
  std::uint64_t size = 0;
  std::filesystem::path full_path;
};

// The files of `folder`, sorted by the UTF-8 bytes of their relative paths; links are never followed.
// Nothing is read. Fails with "所选路径不是目录: {}" when `folder` is not a directory.
std::expected<std::vector<WalkedFile>, std::string> walk_folder(const std::filesystem::path& folder);

// The walked files with every file's SHA-256 (each file read once, in 64 KiB blocks).
std::expected<std::vector<FileEntry>, std::string> hash_files(const std::vector<WalkedFile>& files);

// Whether a receiver would accept the names of `folder` (its root label) and its walked files; the error
// names the first label or file it would refuse.
std::expected<void, std::string> check_names_to_send(const std::filesystem::path& folder,
                                                     const std::vector<WalkedFile>& files);

// The size chunk 0 of these files would have, key and seal included. The hashes and the signature have a
// fixed length, so the size is known before any file is read.
std::size_t manifest_chunk_size(std::string_view root_label, const std::vector<WalkedFile>& files);
// Refuses a folder whose chunk 0 would be larger than `limit`, with the sender's text.
std::expected<void, std::string> check_manifest_chunk_size(std::string_view root_label,
                                                           const std::vector<WalkedFile>& files, std::size_t limit);

// The folder's last component as UTF-8 (trailing separators ignored), or "备份" when it has none.
std::string root_label_of(const std::filesystem::path& folder);

// UTF-8 text of a path, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace quillfen::linkage

/*
 * Loads, creates and registers the device's transfer key pair. The key file holds both secrets
 * hex-encoded after the host's protect call; reading reverses that, requires kKeyBytes each and
 * derives the public keys from the secrets. Enabling runs under one process-wide lock: it reuses a
 * loadable pair, renames an unloadable file aside, or generates and writes a new pair, then posts
 * the X25519 public key after the lock is released. Status and enable answer with the same JSON
 * shape.
 */
#include "linkage/keypair.h"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "device_auth.h"
#include "encoding.h"
#include "linkage/crypto.h"
#include "log.h"
#include "platform/platform.h"
#include "state_file.h"

namespace quillfen::linkage {

namespace {

constexpr std::string_view kTarget = "quillfen_client::linkage::keypair";
constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;

// A function-local static, created on first use and shared by every linkage_enable call in the
// process.
std::mutex& enable_lock() {
  static std::mutex lock;
  return lock;
}

// Bad hex, a failed unprotect or a plaintext other than kKeyBytes long all yield none, which the
// caller reports as one error.
std::optional<std::string> unseal_secret(std::string_view hex) {
  const auto blob = encoding::from_hex(hex);
  if (!blob) return std::nullopt;
  auto plain = platform::host().unprotect(*blob);
  if (!plain || plain->size() != kKeyBytes) return std::nullopt;
  return std::move(*plain);
}

// Missing file: none. Present: the pair, or the reason it cannot be used.
std::optional<std::expected<LinkageKeys, std::string>> read_key_file() {
  // A data folder that cannot be located reads as no file, not as an unusable one, so nothing is
  // ever renamed aside for it.
  const auto path = linkage_keys_path();
  if (!path) return std::nullopt;
  auto content = platform::read_regular_file(*path, kMaxKeyFileBytes);
  if (!content) return std::unexpected(content.error());
  // An empty inner optional is how the read reports that no file exists, unlike an error, which
  // makes the file unusable.
  if (!*content) return std::nullopt;
  auto stored = json::read<StoredKeys>(**content);
  if (!stored) return std::unexpected(stored.error());
  auto x_secret = unseal_secret(stored->x25519_secret);
  auto ed_seed = unseal_secret(stored->ed25519_secret);
  if (!x_secret || !ed_seed) return std::unexpected(std::string("a secret does not unseal to 32 bytes"));
  auto x_public = x25519_public_from_secret(*x_secret);
  auto ed_public = ed25519_public_from_seed(*ed_seed);
  if (!x_public || !ed_public) return std::unexpected(std::string("a secret is not a usable key"));
  // The base64 text is derived from the secret rather than copied from the file.
  LinkageKeys keys{std::move(*x_secret), std::move(*ed_seed), *x_public, *ed_public, base64_encode(*x_public)};
  // A mismatch only warns: the stored public texts never override the keys derived from the
  // secrets.
  if (keys.x25519_public_b64 != stored->x25519_public_b64 || encoding::to_hex(keys.ed25519_public) != stored->ed25519_public_hex) {
    log::warn(kTarget, "[linkage] 密钥文件中的公钥与私钥不符，以私钥推导的公钥为准");
  }
  return keys;
}

cloud::Json enabled_answer(const LinkageKeys& keys) {
  cloud::Json answer = cloud::Json::object();
  answer["enabled"] = true;
  answer["fingerprint"] = linkage_pubkey_fingerprint(keys.x25519_public_b64);
  answer["fingerprint_long"] = linkage_pubkey_fingerprint_long(keys.x25519_public_b64);
  answer["pubkey_b64"] = keys.x25519_public_b64;
  return answer;
}

std::expected<LinkageKeys, std::string> generate_and_store(const std::filesystem::path& path) {
  auto x_secret = random_bytes(kKeyBytes);
  auto ed_seed = random_bytes(kKeyBytes);
  // Both secrets must be drawn and sealed before anything is written, so each failure up to the
  // write leaves no key file behind.
  if (!x_secret || !ed_seed) return std::unexpected(std::string("no random bytes for the key pair"));
  auto x_public = x25519_public_from_secret(*x_secret);
  auto ed_public = ed25519_public_from_seed(*ed_seed);
  if (!x_public) return std::unexpected(std::move(x_public.error()));
  if (!ed_public) return std::unexpected(std::move(ed_public.error()));
  auto sealed_x = platform::host().protect(*x_secret);
  if (!sealed_x) return std::unexpected(fmt::format("DPAPI CryptProtectData failed: {}", sealed_x.error()));
  auto sealed_ed = platform::host().protect(*ed_seed);
  if (!sealed_ed) return std::unexpected(fmt::format("DPAPI CryptProtectData failed: {}", sealed_ed.error()));
  const StoredKeys stored{encoding::to_hex(*sealed_x), encoding::to_hex(*sealed_ed), base64_encode(*x_public),
                          encoding::to_hex(*ed_public)};
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(error.message());
  if (auto written = platform::write_file_atomically(path, json::write_pretty(stored)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  log::info(kTarget, "[linkage] 新互传密钥对已生成并落盘");
  return LinkageKeys{std::move(*x_secret), std::move(*ed_seed), *x_public, *ed_public, stored.x25519_public_b64};
}

}  // namespace

std::expected<std::filesystem::path, std::string> linkage_keys_path() {
  auto folder = state_file::data_folder_path();
  if (!folder) return std::unexpected(std::move(folder.error()));
  return *folder / kKeysFileName;
}

std::optional<LinkageKeys> load_linkage_keys() {
  auto read = read_key_file();
  // Both a missing and an unusable file become none here; the reason is dropped.
  if (!read || !*read) return std::nullopt;
  return std::move(**read);
}

std::string linkage_pubkey_fingerprint_long(std::string_view pubkey_text) {
  const auto decoded = base64_decode_strict(pubkey_text);
  // A strict base64 text, such as the 44-character form of a 32-byte key, is hashed as its decoded
  // bytes; any other text is hashed as it stands.
  const std::string digest = sha256(decoded ? std::string_view(*decoded) : pubkey_text);
  // Keeps the digest's last 16 characters.
  return digest.substr(digest.size() - 16);
}

std::string linkage_pubkey_fingerprint(std::string_view pubkey_text) {
  // Dropping 12 of those 16 leaves the digest's last 4 characters.
  return linkage_pubkey_fingerprint_long(pubkey_text).substr(12);
}

cloud::Json linkage_status() {
  if (const auto keys = load_linkage_keys()) return enabled_answer(*keys);
  return cloud::Json{{"enabled", false}};
}

std::expected<cloud::Json, std::string> linkage_enable(std::string_view hardware_id) {
  std::optional<LinkageKeys> keys;
  {
    // Only the file work is locked: a second caller waits here, then finds the file the first one
    // wrote and reuses that pair.
    const std::scoped_lock guard(enable_lock());
    const auto path = linkage_keys_path();
    if (!path) return std::unexpected(std::string("无法定位本地数据目录"));
    auto read = read_key_file();
    if (read && *read) {
      keys = std::move(**read);
    } else {
      if (read) {
        // A file that does not load may still be the only copy of a working pair (another user's session,
        // a data-protection key restored later): keep it beside, never overwrite it.
        const auto tag = random_bytes(4);
        // The aside name is "<path>.unusable-<unix seconds>-<8 hex>"; the random tag separates two
        // renames in the same second, and is empty if no random bytes were available.
        const auto aside = std::filesystem::path(path->string() + fmt::format(".unusable-{}-{}", platform::host().now_unix(),
                                                                             encoding::to_hex(tag.value_or(""))));
        std::error_code error;
        std::filesystem::rename(*path, aside, error);
        if (error) return std::unexpected(fmt::format("无法移走无法读取的密钥文件: {}", error.message()));
        log::warn(kTarget, "[linkage] 密钥文件无法读取（{}），已移到 {}", read->error(), aside.string());
      }
      auto made = generate_and_store(*path);
      if (!made) return std::unexpected(std::move(made.error()));
      keys = std::move(*made);
    }
  }
  // This post runs outside the lock. If it fails, the stored pair stays, so a later call reuses it
  // and only repeats the registration.
  auto answer = cloud::successful(
      device_auth::device_post(hardware_id, kRegisterPubkeyPath, cloud::Json{{"pubkey", keys->x25519_public_b64}}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  log::info(kTarget, "[linkage] linkage_pubkey 已上送");
  return enabled_answer(*keys);
}

}  // namespace quillfen::linkage

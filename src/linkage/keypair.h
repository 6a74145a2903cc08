#pragma once

// The device's transfer key pair: an X25519 key to agree on a transfer key with a peer and an Ed25519 key
// to sign the manifests it sends. The secrets stay in `linkage_keys.json` in the data folder, each sealed
// with the platform's data protection; only the X25519 public key is registered with the service.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_client.h"
#include "json/record.h"

namespace quillfen::linkage {

inline constexpr std::string_view kKeysFileName = "linkage_keys.json";
inline constexpr std::string_view kRegisterPubkeyPath = "/api/v1/device/linkage/register-pubkey";
inline constexpr std::string_view kNoKeyPair = "请先在「互传备份」页启用互传（生成密钥并上送公钥）";

struct StoredKeys {
  std::string x25519_secret;   // hex of the sealed 32-byte secret
  std::string ed25519_secret;  // hex of the sealed 32-byte seed
  std::string x25519_public_b64;
  std::string ed25519_public_hex;
};

constexpr auto json_record(const StoredKeys*) {
  using S = StoredKeys;
  return json::record<S>("StoredKeys", json::required("x25519_secret", &S::x25519_secret),
                         json::required("ed25519_secret", &S::ed25519_secret),
                         json::required("x25519_public_b64", &S::x25519_public_b64),
                         json::required("ed25519_public_hex", &S::ed25519_public_hex));
}

// The pair in memory. The public keys are always those of the secrets, whatever the file's public texts say.
struct LinkageKeys {
  std::string x25519_secret;   // 32 bytes
  std::string ed25519_seed;    // 32 bytes
  std::string x25519_public;   // 32 bytes
  std::string ed25519_public;  // 32 bytes
  std::string x25519_public_b64;
};

std::expected<std::filesystem::path, std::string> linkage_keys_path();

// The pair of the key file; none when the file is missing or cannot be used.
std::optional<LinkageKeys> load_linkage_keys();

// The last 4 hexadecimal characters of SHA-256 over the key (its base64-decoded bytes, or the text itself
// when it is not base64), kept in the records; the long form, the last 16, is what people compare.
std::string linkage_pubkey_fingerprint(std::string_view pubkey_text);
std::string linkage_pubkey_fingerprint_long(std::string_view pubkey_text);

// {"enabled": false} or {"enabled": true, "fingerprint", "fingerprint_long", "pubkey_b64"}; never fails.
cloud::Json linkage_status();

// Makes a pair when there is no key file (an unusable one is moved aside first, never overwritten), then
// registers the public key with the service. Calls at the same time make one pair.
std::expected<cloud::Json, std::string> linkage_enable(std::string_view hardware_id);

}  // namespace quillfen::linkage

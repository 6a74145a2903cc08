/*
 * Provides the cryptography and file checks behind linkage transfers, built on OpenSSL: random
 * bytes, SHA-256 as hex, strict base64, X25519 and Ed25519 keys, HKDF-SHA256 transfer keys and
 * ChaCha20-Poly1305 sealing of chunks. A manifest is hashed as the compact JSON of its core, and
 * the 32 raw hash bytes are signed. Verification rebuilds that hash and accepts only keys and R
 * values that are canonical, on the curve and not of small order, with s below the group order. On
 * the folder side it walks a directory without following links, sorts the files, applies to names
 * the same rules a receiver applies to a manifest, estimates the size of chunk 0 and hashes file
 * contents block by block.
 */
#include "linkage/crypto.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <utf8proc.h>

#include "encoding.h"
#include "log.h"

namespace quillfen::linkage {

namespace {

constexpr std::string_view kCryptoTarget = "quillfen_client::linkage::crypto";
// The HKDF info bytes. Both ends must use exactly these bytes, or they derive different keys from
// the same shared secret.
constexpr std::string_view kKdfInfo = "quillfen-linkage-v1";
// The block size for reading in hash_files, 64 KiB at a time.
constexpr std::size_t kHashBlock = 65'536;

// These deleters let unique_ptr free each OpenSSL object on every return path, including the early
// failure returns.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Takes the earliest queued error and clears the rest, so a later call never reports a stale
// entry. With an empty queue it gives a generic text.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Gives an empty pointer when OpenSSL rejects the raw key, and every caller tests for that.
Pkey private_key(int type, std::string_view raw) {
  return Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, bytes_of(raw), raw.size()));
}

// Fails unless OpenSSL writes exactly kKeyBytes bytes, so a short key is never returned.
std::expected<std::string, std::string> raw_public(const EVP_PKEY* key) {
  std::string out(kKeyBytes, '\0');
  std::size_t size = out.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &size) != 1 || size != kKeyBytes) {
    return std::unexpected(openssl_error());
  }
  return out;
}

bool all_zero(std::string_view bytes) {
  return std::ranges::all_of(bytes, [](char c) { return c == 0; });
}

// The raw X25519 shared secret, or none when OpenSSL refuses (it refuses an all-zero result itself).
std::optional<std::string> x25519(std::string_view secret, std::string_view peer_public) {
  // Wrong lengths give none before any OpenSSL call is made.
  if (secret.size() != kKeyBytes || peer_public.size() != kKeyBytes) return std::nullopt;
  const Pkey own = private_key(EVP_PKEY_X25519, secret);
  const Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes_of(peer_public), peer_public.size()));
  if (!own || !peer) return std::nullopt;
  const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  std::string shared(kKeyBytes, '\0');
  std::size_t size = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(shared.data()), &size) != 1 || size != kKeyBytes) {
    // The queue is cleared here because callers report their own fixed text instead of
    // openssl_error.
    ERR_clear_error();
    return std::nullopt;
  }
  // The all-zero test here also keeps a zero secret from ever reaching derive_transfer_key.
  if (all_zero(shared)) return std::nullopt;
  return shared;
}

// Curve25519 encodings are little-endian, hence BN_lebin2bn rather than the big-endian reader.
Bn bn_from_le(std::string_view bytes) { return Bn(BN_lebin2bn(bytes_of(bytes), static_cast<int>(bytes.size()), nullptr)); }

// BN_dec2bn leaves n null when it fails, and the callers test the result.
Bn bn_dec(const char* text) {
  BIGNUM* n = nullptr;
  BN_dec2bn(&n, text);
  return Bn(n);
}

constexpr const char* kFieldPrime =  // 2^255 - 19
    "57896044618658097711785492504343953926634992332820282019728792003956564819949";
constexpr const char* kGroupOrder =  // 2^252 + 27742317777372353535851937790883648493
    "7237005577332262213973186563042994240857116359379907606001950938285454250989";

enum class PointCheck { Ok, NotCanonical, NotOnCurve, SmallOrder };

// Decodes an Ed25519 point's encoding far enough to tell whether it lies on the curve and whether it has
// small order. The order test maps the point to its Montgomery u = (1 + y) / (1 − y) and runs X25519 with a
// clamped scalar (a multiple of 8) on it: the result is zero exactly for points of order dividing 8.
PointCheck check_point(std::string_view encoded) {
  // The 32 bytes are copied so the top bit, the sign of x, can be cleared to leave y. y_bytes[31]
  // needs the encoding to be exactly 32 bytes, which both callers ensure.
  std::string y_bytes(encoded);
  const bool x_sign = (static_cast<unsigned char>(y_bytes[31]) & 0x80) != 0;
  y_bytes[31] = static_cast<char>(static_cast<unsigned char>(y_bytes[31]) & 0x7f);
  const std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  const Bn p = bn_dec(kFieldPrime);
  const Bn y = bn_from_le(y_bytes);
  const Bn one = bn_dec("1");
  if (!ctx || !p || !y || !one) return PointCheck::NotOnCurve;
  // A y of p or more still reduces to a field element, but the standard encoding of a point never
  // writes it, so it is refused.
  if (BN_cmp(y.get(), p.get()) >= 0) return PointCheck::NotCanonical;

  // x² = (y² − 1) / (d·y² + 1) with d = −121665 / 121666 must be a square (Euler's criterion).
  const Bn y2(BN_new()), num(BN_new()), den(BN_new()), d(BN_new()), t(BN_new()), v(BN_new()), e(BN_new());
  // These are the numerator and denominator of d. Their quotient is negated on the lines below to
  // give the curve constant.
  const Bn a = bn_dec("121665"), b = bn_dec("121666");
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(num.get(), y2.get(), one.get(), p.get(), ctx.get());
  BN_mod_inverse(t.get(), b.get(), p.get(), ctx.get());
  BN_mod_mul(d.get(), a.get(), t.get(), p.get(), ctx.get());
  BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());  // −121665/121666
  BN_mod_mul(den.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(den.get(), den.get(), one.get(), p.get(), ctx.get());
  // A denominator of zero has no inverse, so no x satisfies the equation for this y.
  if (BN_mod_inverse(t.get(), den.get(), p.get(), ctx.get()) == nullptr) return PointCheck::NotOnCurve;
  BN_mod_mul(v.get(), num.get(), t.get(), p.get(), ctx.get());
  // e = (p − 1) / 2. v^e mod p is 1 exactly when v is a nonzero square.
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), v.get(), e.get(), p.get(), ctx.get());
  // v = 0 means x = 0. That is allowed only with the sign bit clear, because the encoding of −0 is
  // not canonical.
  if (BN_is_zero(v.get())) {
    if (x_sign) return PointCheck::NotOnCurve;  // x = 0 has no negative form
  } else if (!BN_is_one(t.get())) {
    return PointCheck::NotOnCurve;
  }

  if (BN_cmp(y.get(), one.get()) == 0) return PointCheck::SmallOrder;  // the neutral element
  const Bn u(BN_new()), one_minus(BN_new()), one_plus(BN_new());
  // u = (1 + y) / (1 − y) mod p is the Montgomery u of the same point. y = 1 has already returned
  // above.
  BN_mod_sub(one_minus.get(), one.get(), y.get(), p.get(), ctx.get());
  BN_mod_add(one_plus.get(), one.get(), y.get(), p.get(), ctx.get());
  if (BN_mod_inverse(t.get(), one_minus.get(), p.get(), ctx.get()) == nullptr) return PointCheck::SmallOrder;
  BN_mod_mul(u.get(), one_plus.get(), t.get(), p.get(), ctx.get());
  std::string u_bytes(kKeyBytes, '\0');
  // u is written little-endian and padded to 32 bytes, the form that X25519 takes as a peer key.
  BN_bn2lebinpad(u.get(), reinterpret_cast<unsigned char*>(u_bytes.data()), static_cast<int>(u_bytes.size()));
  const std::string scalar(kKeyBytes, '\x5a');
  // x25519 answering none, which includes an all-zero result, is read as small order.
  return x25519(scalar, u_bytes) ? PointCheck::Ok : PointCheck::SmallOrder;
}

// s, bytes 32 to 63 of the signature, must be below the group order L. Otherwise s + L would also
// verify for the same message.
bool scalar_is_canonical(std::string_view s_bytes) {
  const Bn s = bn_from_le(s_bytes);
  const Bn order = bn_dec(kGroupOrder);
  return s && order && BN_cmp(s.get(), order.get()) < 0;
}

}  // namespace

std::expected<std::string, std::string> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // A count of 0 gives an empty string without calling RAND_bytes.
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    return std::unexpected(openssl_error());
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int size = 0;
  // The hex form of the 32 digest bytes is returned, not the raw bytes; callers that sign decode
  // it back.
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return encoding::to_hex({reinterpret_cast<const char*>(digest), size});
}

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, then a NUL. For
  // example, 4 bytes need a 9-byte buffer, and n = 8 characters are kept after the resize.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(bytes), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::expected<std::string, std::string> base64_decode_strict(std::string_view text) {
  auto decoded = encoding::decode_base64(text);
  // Decoding and then re-encoding must give back the same text. Input without padding, with white
  // space, or with unused bits set is refused.
  if (!decoded || base64_encode(*decoded) != text) return std::unexpected(std::string("not base64"));
  return decoded;
}

std::expected<std::string, std::string> x25519_public_from_secret(std::string_view secret) {
  if (secret.size() != kKeyBytes) return std::unexpected(std::string("X25519 secret must be 32 bytes"));
  const Pkey key = private_key(EVP_PKEY_X25519, secret);
  if (!key) return std::unexpected(openssl_error());
  return raw_public(key.get());
}

std::expected<std::string, std::string> ed25519_public_from_seed(std::string_view seed) {
  if (seed.size() != kKeyBytes) return std::unexpected(std::string("Ed25519 seed must be 32 bytes"));
  const Pkey key = private_key(EVP_PKEY_ED25519, seed);
  if (!key) return std::unexpected(openssl_error());
  return raw_public(key.get());
}

// A null digest in EVP_DigestSignInit gives plain Ed25519, which signs the message itself. The
// signature must come out at exactly 64 bytes.
std::expected<std::string, std::string> ed25519_sign(std::string_view seed, std::string_view message) {
  if (seed.size() != kKeyBytes) return std::unexpected(std::string("Ed25519 seed must be 32 bytes"));
  const Pkey key = private_key(EVP_PKEY_ED25519, seed);
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, bytes_of(message),
                     message.size()) != 1 ||
      size != 64) {
    return std::unexpected(openssl_error());
  }
  return signature;
}

std::expected<void, std::string> check_ed25519_public(std::string_view public_key) {
  if (public_key.size() != kKeyBytes) return std::unexpected(std::string("wrong length"));
  // Each point fault gets its own text for the caller. A value outside the enum falls through to
  // "invalid point".
  switch (check_point(public_key)) {
    case PointCheck::Ok: return {};
    case PointCheck::NotCanonical: return std::unexpected(std::string("non-canonical point encoding"));
    case PointCheck::NotOnCurve: return std::unexpected(std::string("not a point of the curve"));
    case PointCheck::SmallOrder: return std::unexpected(std::string("point of small order"));
  }
  return std::unexpected(std::string("invalid point"));
}

// The checks run in order: the lengths, the key as a point, R (the first 32 bytes) as a point, s
// below the group order, then OpenSSL's own check. The first failure answers false.
bool ed25519_verify_strict(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != kKeyBytes || signature.size() != 64) return false;
  if (check_point(public_key) != PointCheck::Ok) return false;
  if (check_point(signature.substr(0, 32)) != PointCheck::Ok) return false;
  if (!scalar_is_canonical(signature.substr(32))) return false;
  // OpenSSL recomputes R from s, the message and the key and compares its encoding byte for byte.
  const Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(public_key), public_key.size()));
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(message),
                                   message.size()) == 1;
  // The queue is cleared on success and failure alike, so a failed verify leaves nothing for a
  // later openssl_error to report.
  ERR_clear_error();
  return ok;
}

std::expected<TransferKey, std::string> derive_transfer_key(std::string_view own_secret, std::string_view peer_public) {
  const auto shared = x25519(own_secret, peer_public);
  // A refused or all-zero agreement is reported as kZeroAgreement before any key derivation
  // starts.
  if (!shared) return std::unexpected(std::string(kZeroAgreement));
  TransferKey key{};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The fetched algorithm can be freed here because EVP_KDF_CTX_new holds its own reference.
  EVP_KDF_free(kdf);
  // The digest name, the ikm and the info are mutable copies because the OSSL_PARAM builders take
  // non-const pointers. No salt parameter is set.
  char digest[] = "SHA256";
  std::string ikm = *shared;
  std::string info(kKdfInfo);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = ctx && EVP_KDF_derive(ctx, key.data(), key.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  // The copy of the shared secret is wiped whether the derivation succeeded or not.
  OPENSSL_cleanse(ikm.data(), ikm.size());
  if (!ok) return std::unexpected(openssl_error());
  return key;
}

std::expected<void, std::string> seal_chunk(const TransferKey& key, std::string_view plain, std::string& sealed) {
  // The layout is a random nonce of kNonceBytes, then ciphertext as long as plain, then a tag of
  // kTagBytes. The nonce is also the IV passed to the cipher.
  sealed.resize(plain.size() + kSealOverhead);
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  if (RAND_bytes(out, static_cast<int>(kNonceBytes)) != 1) return std::unexpected(std::string(kSealFailed));
  const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  // A chunk larger than INT32_MAX is refused because OpenSSL's update call takes an int length.
  if (plain.size() > static_cast<std::size_t>(INT32_MAX) || !ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), out) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + kNonceBytes, &written, bytes_of(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceBytes + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagBytes),
                          out + kNonceBytes + plain.size()) != 1) {
    ERR_clear_error();
    // On any failure sealed is cleared, so a caller never sends a half-written chunk.
    sealed.clear();
    return std::unexpected(std::string(kSealFailed));
  }
  return {};
}

std::expected<void, std::string> open_chunk(const TransferKey& key, std::string_view sealed, std::string& plain) {
  // plain is cleared first so that it is empty after every failure, including the too-short one.
  plain.clear();
  if (sealed.size() < kSealOverhead) return std::unexpected(std::string(kSealedTooShort));
  const std::size_t size = sealed.size() - kSealOverhead;
  const auto* in = bytes_of(sealed);
  // The tag is copied out because setting it takes a non-const pointer.
  std::string tag(sealed.substr(kNonceBytes + size));
  plain.resize(size);
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  // EVP_DecryptFinal_ex checks the tag. A wrong key, or any changed byte of nonce, ciphertext or
  // tag, makes the open fail.
  const bool ok =
      size <= static_cast<std::size_t>(INT32_MAX) && ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), in) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &written, in + kNonceBytes, static_cast<int>(size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + written, &final_written) == 1;
  if (!ok) {
    ERR_clear_error();
    // Decrypted bytes written before the tag check failed are wiped before plain is cleared.
    OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
    return std::unexpected(std::string(kOpenFailed));
  }
  return {};
}

// The hash covers the exact bytes that json::compact writes for the core, so signer and verifier
// must write the core identically.
std::string compute_manifest_hash(const ManifestCore& core) { return sha256(json::compact(json::write(core))); }

std::expected<Manifest, std::string> sign_manifest(const ManifestCore& core, std::string_view seed) {
  // The hex hash is decoded back to its 32 raw bytes, and those bytes, not the hex text, are what
  // gets signed.
  const auto hash = encoding::from_hex(compute_manifest_hash(core));
  if (!hash || hash->size() != 32) return std::unexpected(std::string("manifest_hash 长度非法"));
  auto public_key = ed25519_public_from_seed(seed);
  if (!public_key) return std::unexpected(std::move(public_key.error()));
  auto signature = ed25519_sign(seed, *hash);
  if (!signature) return std::unexpected(std::move(signature.error()));
  // Everything but the last two fields is copied from the core; the public key and signature are
  // stored as hex, 64 and 128 characters long.
  return Manifest{core.version,           core.root_label, core.files, core.total_bytes, core.chunk_count,
                  encoding::to_hex(*public_key), encoding::to_hex(*signature)};
}

// The key is checked for decoding, length and point validity before the signature is looked at.
// The hash is then recomputed from manifest.core().
std::expected<void, std::string> verify_manifest(const Manifest& manifest) {
  const auto public_key = encoding::from_hex(manifest.ed25519_pubkey);
  if (!public_key) return std::unexpected(std::string("manifest 内公钥非法"));
  if (public_key->size() != kKeyBytes) return std::unexpected(std::string("manifest 内公钥长度非法"));
  if (auto point = check_ed25519_public(*public_key); !point) {
    return std::unexpected(fmt::format("manifest 内公钥非法: {}", point.error()));
  }
  const auto signature = encoding::from_hex(manifest.signature);
  if (!signature) return std::unexpected(std::string("manifest 签名非法"));
  if (signature->size() != 64) return std::unexpected(std::string("manifest 签名长度非法"));
  // Because the hash is rebuilt from the manifest's own core, any field changed after signing
  // fails the verification below.
  const auto hash = encoding::from_hex(compute_manifest_hash(manifest.core()));
  if (!hash || hash->size() != 32) return std::unexpected(std::string("manifest_hash 长度非法"));
  if (!ed25519_verify_strict(*public_key, *hash, *signature)) {
    return std::unexpected(std::string("manifest 签名校验失败"));
  }
  return {};
}

std::expected<void, std::string> check_manifest_bounds(const Manifest& manifest) {
  // A manifest with no files is refused before any size is summed.
  if (manifest.files.empty()) return std::unexpected(std::string("manifest 不含任何文件"));
  std::uint64_t sum = 0;
  for (const auto& file : manifest.files) {
    if (file.size > kMaxFileBytes) return std::unexpected(fmt::format("manifest 中文件 {} 超过 2GB 上限", file.path));
    // Each file's sha256 must be exactly 64 characters of valid hex.
    if (file.sha256.size() != 64 || !encoding::from_hex(file.sha256)) {
      return std::unexpected(fmt::format("manifest 中文件 {} 的 sha256 非法", file.path));
    }
    sum += file.size;  // at most 2 GiB each, checked against the total below before it could wrap
    if (sum > kMaxTotalBytes) return std::unexpected(std::string("manifest 声明总大小超过 10GB 上限"));
  }
  if (sum != manifest.total_bytes) {
    return std::unexpected(fmt::format("manifest 文件大小之和 {} 与 total_bytes {} 不符", sum, manifest.total_bytes));
  }
  // The declared chunk count must equal the one chunk_count_for derives from total_bytes, so no
  // extra or missing chunk is accepted.
  if (manifest.chunk_count != chunk_count_for(manifest.total_bytes)) {
    return std::unexpected(fmt::format("manifest 块数 {} 与总大小不符", manifest.chunk_count));
  }
  return {};
}

namespace {

bool is_reserved_device_name(std::string_view component) {
  // Only the part before the first dot counts, with trailing spaces removed and ASCII letters
  // upper-cased. So "com1.txt" and "con .log" are reserved, while "COM0" and "console" are not.
  std::string stem(component.substr(0, component.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (auto& c : stem) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

// Why one name component cannot be written on every system, or nothing when it can.
std::optional<std::string_view> component_fault(std::string_view component) {
  // Bytes of 0x80 and above pass, so UTF-8 names are allowed. Only control bytes, the colon, a
  // trailing dot or space, the dot segments and reserved device names are refused.
  if (component.empty()) return "空路径段";
  if (component == "." || component == "..") return "相对路径段";
  for (unsigned char c : component) {
    if (c < 0x20 || c == 0x7f) return "含控制字符";
    if (c == ':') return "含冒号";
  }
  if (component.back() == '.' || component.back() == ' ') return "以点或空格结尾";
  if (is_reserved_device_name(component)) return "为设备保留名";
  return std::nullopt;
}

std::string case_folded(std::string_view text) {
  utf8proc_uint8_t* folded = nullptr;
  // Case folding and composition make, for example, "ABC" and "abc" fold to the same text, so
  // names differing only in case collide. Input that is not valid UTF-8 is returned unchanged.
  const auto size = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                 static_cast<utf8proc_ssize_t>(text.size()), &folded,
                                 static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (size < 0) return std::string(text);
  std::string out(reinterpret_cast<const char*>(folded), static_cast<std::size_t>(size));
  // utf8proc_map allocates the output with malloc, so it is released with free once copied.
  std::free(folded);
  return out;
}

}  // namespace

std::expected<void, std::string> check_manifest_names(const Manifest& manifest) {
  std::vector<std::string_view> paths;
  paths.reserve(manifest.files.size());
  for (const auto& file : manifest.files) paths.push_back(file.path);
  return check_transfer_names(manifest.root_label, paths);
}

std::expected<void, std::string> check_transfer_names(std::string_view label, std::span<const std::string_view> paths) {
  // The label becomes a single folder name on the receiver, so neither separator may appear in it.
  if (label.find('/') != std::string::npos || label.find('\\') != std::string::npos) {
    return std::unexpected(fmt::format("非法的根目录名 {}: 含路径分隔符", json::compact(json::Any(label))));
  }
  if (auto fault = component_fault(label)) {
    return std::unexpected(fmt::format("非法的根目录名 {}: {}", json::compact(json::Any(label)), *fault));
  }
  // Both sets hold case-folded paths joined by '/'. files holds every full path, folders every
  // proper prefix.
  std::set<std::string> files;
  std::set<std::string> folders;
  for (const std::string_view path : paths) {
    const auto refuse = [&](std::string_view why) {
      return std::unexpected(fmt::format("非法的文件路径 {}: {}", json::compact(json::Any(path)), why));
    };
    std::string folded;
    const auto components = path_components(path);
    // For "Docs/a.txt" the folded folder "docs" is recorded and the file "docs/a.txt" inserted. A
    // later "DOCS" then folds to "docs", finds it in folders and is refused. The other order is
    // caught by the files test inside the loop.
    for (std::size_t i = 0; i < components.size(); ++i) {
      if (auto fault = component_fault(components[i])) return refuse(*fault);
      if (!folded.empty()) folded += '/';
      folded += case_folded(components[i]);
      if (i + 1 == components.size()) break;
      if (files.contains(folded)) return refuse("既是文件又是目录");
      folders.insert(folded);
    }
    if (folders.contains(folded)) return refuse("既是文件又是目录");
    // A repeat after folding is refused, so "A.TXT" after "a.txt" fails.
    if (!files.insert(folded).second) return refuse("路径重复");
  }
  return {};
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> components;
  for (;;) {
    // Both separators split. "a/b\\c" gives a, b and c. "a//b" and "a/" give an empty component,
    // which component_fault refuses, and an empty path gives one empty component.
    const auto cut = path.find_first_of("/\\");
    components.push_back(path.substr(0, cut));
    if (cut == std::string_view::npos) return components;
    path.remove_prefix(cut + 1);
  }
}

std::string path_text(const std::filesystem::path& path) {
  // The JSON writer replaces invalid UTF-8 with U+FFFD; reading its output back gives the clean text.
  auto text = json::read<std::string>(json::compact(json::Any(path.string())));
  return text ? std::move(*text) : std::string();
}

std::string root_label_of(const std::filesystem::path& folder) {
  std::string text = folder.string();
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  const auto name = std::filesystem::path(text).filename();
  // Roots and dot names fall back to a fixed label instead of an empty or relative one.
  if (name.empty() || name == "." || name == ".." || name == "/") return "备份";
  return path_text(name);
}

std::expected<std::vector<WalkedFile>, std::string> walk_folder(const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    return std::unexpected(fmt::format("所选路径不是目录: {}", path_text(folder)));
  }
  std::vector<WalkedFile> files;
  // Folders wait on this stack. An unreadable folder or entry is logged and skipped; it never
  // fails the walk.
  std::vector<std::filesystem::path> pending{folder};
  // Depth first, in listing order; the sort below makes the order of the result independent of it.
  while (!pending.empty()) {
    const auto current = std::move(pending.back());
    pending.pop_back();
    std::filesystem::directory_iterator it(current, error);
    if (error) {
      log::warn(kCryptoTarget, "[linkage] 跳过不可读目录 {}: {}", path_text(current), error.message());
      continue;
    }
    std::vector<std::filesystem::path> subfolders;
    // An error while listing ends this folder's listing early. Entries already gathered are kept.
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
      if (error) break;
      const auto& entry = it->path();
      std::error_code status_error;
      // symlink_status reports a link as a link, so links to folders or files are skipped and
      // never followed.
      const auto status = std::filesystem::symlink_status(entry, status_error);
      if (status_error) {
        log::warn(kCryptoTarget, "[linkage] 跳过不可读项 {}: {}", path_text(entry), status_error.message());
        continue;
      }
      if (std::filesystem::is_symlink(status)) {
        log::info(kCryptoTarget, "[linkage] 跳过符号链接 {}", path_text(entry));
        continue;
      }
      if (std::filesystem::is_directory(status)) {
        subfolders.push_back(entry);
        continue;
      }
      if (!std::filesystem::is_regular_file(status)) continue;  // sockets, pipes and devices are no files to send
      const auto size = std::filesystem::file_size(entry, status_error);
      if (status_error) {
        log::warn(kCryptoTarget, "[linkage] 跳过不可读项 {}: {}", path_text(entry), status_error.message());
        continue;
      }
      // Entries whose relative path is empty or starts with ".." are left out, so every path is
      // inside the folder.
      const auto relative = entry.lexically_relative(folder);
      if (relative.empty() || *relative.begin() == "..") continue;
      // The path is stored with '/' separators as cleaned UTF-8, and the full path is kept for
      // hashing.
      files.push_back({path_text(relative.generic_string()), size, entry});
    }
    // Subfolders are pushed in reverse, so the first one listed is walked first.
    for (auto sub = subfolders.rbegin(); sub != subfolders.rend(); ++sub) pending.push_back(*sub);
  }
  // The stable sort by the bytes of the path makes the file order the same on every listing order.
  std::ranges::stable_sort(files, [](const WalkedFile& a, const WalkedFile& b) { return a.path < b.path; });
  return files;
}

std::expected<void, std::string> check_names_to_send(const std::filesystem::path& folder,
                                                     const std::vector<WalkedFile>& files) {
  std::vector<std::string_view> paths;
  paths.reserve(files.size());
  for (const auto& file : files) paths.push_back(file.path);
  // The receiver checks names with the same function, so a name it would refuse is reported here
  // before anything is sent.
  auto checked = check_transfer_names(root_label_of(folder), paths);
  if (!checked) return std::unexpected(fmt::format("接收方会拒收此名称，请改名后再发送: {}", checked.error()));
  return {};
}

std::size_t manifest_chunk_size(std::string_view root_label, const std::vector<WalkedFile>& files) {
  // Only the lengths of these strings matter here: 64 characters for the hex key and 128 for the
  // hex signature, as in a signed manifest.
  const std::string hash(64, '0');
  std::uint64_t total = 0;
  for (const auto& file : files) total += file.size;
  const Manifest frame{kFormatVersion, std::string(root_label), {}, total, chunk_count_for(total), hash,
                       std::string(128, '0')};
  // The frame with an empty list, then every entry and the commas between them, each written as the
  // manifest writes it.
  std::size_t size = kKeyBytes + json::compact(json::write(frame)).size() + kSealOverhead;
  for (const auto& file : files) size += json::compact(json::write(FileEntry{file.path, file.size, hash})).size();
  // n entries are joined by n − 1 commas. For example, 3 files add 2 bytes.
  if (files.size() > 1) size += files.size() - 1;
  return size;
}

std::expected<void, std::string> check_manifest_chunk_size(std::string_view root_label,
                                                           const std::vector<WalkedFile>& files, std::size_t limit) {
  if (manifest_chunk_size(root_label, files) <= limit) return {};
  return std::unexpected(fmt::format("目录文件过多（共 {} 个），文件清单超过 {}MB（V1 上限）", files.size(),
                                     kMaxManifestChunk / (1024 * 1024)));
}

std::expected<std::vector<FileEntry>, std::string> hash_files(const std::vector<WalkedFile>& walked) {
  std::vector<FileEntry> entries;
  entries.reserve(walked.size());
  // One 64 KiB buffer is reused for every file.
  std::string block(kHashBlock, '\0');
  for (const auto& file : walked) {
    std::FILE* stream = std::fopen(file.full_path.c_str(), "rb");
    if (stream == nullptr) {
      // errno from the failed fopen gives the message. The first file that cannot be opened ends
      // the whole hashing.
      return std::unexpected(fmt::format("打开文件失败: {}", std::error_code(errno, std::generic_category()).message()));
    }
    const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    for (;;) {
      const std::size_t n = std::fread(block.data(), 1, block.size(), stream);
      if (n > 0) EVP_DigestUpdate(ctx.get(), block.data(), n);
      // A short read ends the loop, whether at end of file or on an error. ferror below tells
      // which one it was.
      if (n < block.size()) break;
    }
    const bool failed = std::ferror(stream) != 0;
    // errno is saved before fclose, which may change it.
    const int saved_errno = errno;
    std::fclose(stream);
    if (failed) return std::unexpected(std::error_code(saved_errno, std::generic_category()).message());
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &size);
    // The entry keeps the size recorded by the walk, not the number of bytes that were read.
    entries.push_back({file.path, file.size, encoding::to_hex({reinterpret_cast<const char*>(digest), size})});
  }
  return entries;
}

}  // namespace quillfen::linkage

/*
 * Tests the linkage cryptography: X25519 agreement into a transfer key, sealing and opening of
 * chunks, the signed manifest with its exact compact JSON hash and strict Ed25519 checks, manifest
 * size and name limits, the folder walk that lists and hashes files, and key fingerprints. Inputs
 * come from fixed secrets made of one repeated byte, so every run gives the same results. The
 * manifest tests use manifest_with, which keeps totals and chunk counts consistent so a test can
 * change one field at a time.
 */
#include "linkage/crypto.h"

#include <gtest/gtest.h>

#include "encoding.h"
#include "linkage/keypair.h"
#include "support/files.h"
#include "support/temp_data_folder.h"

namespace quillfen::linkage {
namespace {

// A fixed secret of kKeyBytes copies of one byte; a different fill gives a different device's
// secret.
std::string secret_of(char fill) { return std::string(kKeyBytes, fill); }

TEST(TransferCipher, BothDevicesDeriveTheSameKeyAndOthersCannotOpen) {
  const auto a = secret_of('\x11'), b = secret_of('\x22'), c = secret_of('\x33');
  const auto a_pub = *x25519_public_from_secret(a), b_pub = *x25519_public_from_secret(b);
  // Each side combines its own secret with the other's public key, and both orders must give one
  // key; a third secret with b's public key must give a different key.
  const auto ab = derive_transfer_key(a, b_pub), ba = derive_transfer_key(b, a_pub);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  const auto cb = derive_transfer_key(c, b_pub);
  ASSERT_TRUE(cb);
  EXPECT_NE(*ab, *cb);

  std::string sealed, other_sealed, plain;
  ASSERT_TRUE(seal_chunk(*ab, "hello", sealed));
  // Sealing the same text twice must give different bytes, yet both must open to the same text.
  ASSERT_TRUE(seal_chunk(*ab, "hello", other_sealed));
  EXPECT_EQ(sealed.size(), 5 + kSealOverhead);
  EXPECT_NE(sealed, other_sealed);  // a fresh nonce every time
  ASSERT_TRUE(open_chunk(*ba, sealed, plain));
  EXPECT_EQ(plain, "hello");
  ASSERT_TRUE(open_chunk(*ba, other_sealed, plain));
  EXPECT_EQ(plain, "hello");
  // A key derived by a third party fails to open, and the output string is left empty rather than
  // holding partial text.
  EXPECT_EQ(open_chunk(*cb, sealed, plain).error(), kOpenFailed);
  EXPECT_TRUE(plain.empty());
}

TEST(TransferCipher, AnyChangedByteOrShortChunkFails) {
  const auto key = *derive_transfer_key(secret_of('\x11'), *x25519_public_from_secret(secret_of('\x22')));
  std::string sealed, plain;
  ASSERT_TRUE(seal_chunk(key, "", sealed));
  // An empty text seals to 28 bytes, so the overhead alone is 28 bytes; the 5-byte "hello" above
  // seals to 33.
  EXPECT_EQ(sealed.size(), 28u);
  ASSERT_TRUE(open_chunk(key, sealed, plain));
  // One byte below the overhead is reported as too short, which is a different error from a failed
  // open.
  EXPECT_EQ(open_chunk(key, sealed.substr(0, 27), plain).error(), kSealedTooShort);

  ASSERT_TRUE(seal_chunk(key, "some plain text", sealed));
  // Flipping the low bit of any single byte, wherever it lies in the sealed chunk, must make the
  // open fail.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto damaged = sealed;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
    EXPECT_EQ(open_chunk(key, damaged, plain).error(), kOpenFailed) << "byte " << i;
  }
}

TEST(TransferCipher, AllZeroAgreementIsRefused) {
  // 0 and 1 are points of small order: any secret gives an all-zero shared secret with them.
  std::string zero(kKeyBytes, '\0'), one(kKeyBytes, '\0');
  one[0] = 1;
  EXPECT_EQ(derive_transfer_key(secret_of('\x11'), zero).error(), kZeroAgreement);
  EXPECT_EQ(derive_transfer_key(secret_of('\x11'), one).error(), kZeroAgreement);
}

TEST(Manifest, HashIsOverTheExactCompactForm) {
  // The label holds a quote, a backslash, a tab and non-ASCII text to pin down escaping: the first
  // two get a backslash, the tab becomes \t and the UTF-8 stays as raw bytes, with keys in
  // declaration order and no spaces.
  const ManifestCore core{1, "do\"c\\s\t照片", {{"a/b.txt", 3, sha256("abc")}}, 3, 1};
  EXPECT_EQ(json::compact(json::write(core)),
            "{\"version\":1,\"root_label\":\"do\\\"c\\\\s\\t照片\",\"files\":[{\"path\":\"a/b.txt\",\"size\":3,\"sha256\":\"" +
                sha256("abc") + "\"}],\"total_bytes\":3,\"chunk_count\":1}");
  EXPECT_EQ(json::compact(json::Any("\x01/")), "\"\\u0001/\"");
  // The hash is the SHA-256 of exactly that compact text, so any change in escaping or key order
  // changes it.
  EXPECT_EQ(compute_manifest_hash(core), sha256(json::compact(json::write(core))));
}

TEST(Manifest, SignedManifestVerifiesInAnyKeyOrderAndFailsWhenAltered) {
  const auto seed = secret_of('\x44');
  const ManifestCore core{1, "docs", {{"a.txt", 3, sha256("abc")}}, 3, 1};
  auto manifest = sign_manifest(core, seed);
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(verify_manifest(*manifest));

  auto text = json::write(*manifest);
  json::Any reordered = json::Any::object();
  std::vector<std::string> keys;
  for (const auto& [key, value] : text.items()) keys.push_back(key);
  // Copies every field in reverse key order and adds an unknown key. The result must still verify,
  // so neither the key order of the received text nor extra keys affect the check.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) reordered[*it] = text[*it];
  reordered["unknown"] = 1;
  const auto reread = json::read<Manifest>(json::compact(reordered));
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_TRUE(verify_manifest(*reread));

  const struct {
    const char* what;
    std::function<void(Manifest&)> change;
    std::string error;
  } cases[] = {
      {"total", [](Manifest& m) { m.total_bytes = 4; }, "manifest 签名校验失败"},
      {"file", [](Manifest& m) { m.files[0].path = "b.txt"; }, "manifest 签名校验失败"},
      {"key not hex", [](Manifest& m) { m.ed25519_pubkey[0] = 'X'; }, "manifest 内公钥非法"},
      {"key length", [](Manifest& m) { m.ed25519_pubkey += "00"; }, "manifest 内公钥长度非法"},
      {"small-order key", [](Manifest& m) { m.ed25519_pubkey = "01" + std::string(62, '0'); },
       "manifest 内公钥非法: point of small order"},
      {"signature not hex", [](Manifest& m) { m.signature[0] = 'g'; }, "manifest 签名非法"},
      {"signature length", [](Manifest& m) { m.signature.resize(126); }, "manifest 签名长度非法"},
      {"signature bit", [](Manifest& m) { m.signature[5] = m.signature[5] == '0' ? '1' : '0'; }, "manifest 签名校验失败"},
  };
  // Each case changes one field of a fresh copy. A changed signed field fails the signature check,
  // while a malformed key or signature gets its own message: 66 hex characters of key or 126 of
  // signature are length errors.
  for (const auto& c : cases) {
    auto changed = *manifest;
    c.change(changed);
    EXPECT_EQ(verify_manifest(changed).error(), c.error) << c.what;
  }
}

TEST(Manifest, StrictVerificationRefusesNonCanonicalScalarAndSmallOrderR) {
  const auto seed = secret_of('\x45');
  const auto public_key = *ed25519_public_from_seed(seed);
  const std::string message(32, 'm');
  const auto signature = *ed25519_sign(seed, message);
  EXPECT_TRUE(ed25519_verify_strict(public_key, message, signature));

  // s + L: the same point equation, a non-canonical scalar.
  std::string bumped = signature;
  const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0,
                                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  // Adds the 32-byte table to the second half of the signature, one byte at a time from the
  // lowest, carrying into the next byte; a carry out of the last byte is dropped.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = static_cast<unsigned char>(bumped[32 + i]) + order[i] + carry;
    bumped[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  EXPECT_FALSE(ed25519_verify_strict(public_key, message, bumped));

  std::string small_r = signature;
  // Puts the same small-order encoding that the key case above uses into the first 32 bytes of the
  // signature, which the strict check must refuse.
  small_r.replace(0, 32, std::string(1, '\x01') + std::string(31, '\0'));
  EXPECT_FALSE(ed25519_verify_strict(public_key, message, small_r));
  EXPECT_TRUE(check_ed25519_public(public_key));
  // y = 2 is not on the curve; y = p (non-canonical 0) is refused.
  std::string two(32, '\0');
  two[0] = 2;
  EXPECT_EQ(check_ed25519_public(two).error(), "not a point of the curve");
  std::string p(32, '\xff');
  p[0] = static_cast<char>(0xed);
  p[31] = 0x7f;
  EXPECT_EQ(check_ed25519_public(p).error(), "non-canonical point encoding");
  std::string off_curve = public_key;
  // Flipping the low bit of the key's first byte gives another key, under which the otherwise
  // valid signature must fail.
  off_curve[0] = static_cast<char>(off_curve[0] ^ 0x01);
  EXPECT_FALSE(ed25519_verify_strict(off_curve, message, signature));
}

// Builds an unsigned version-1 manifest whose total is the sum of its file sizes and whose chunk
// count follows from that total, so the bounds hold until a test changes a field; the key and
// signature are left empty.
Manifest manifest_with(std::vector<FileEntry> files, std::string label = "docs") {
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  return Manifest{1, std::move(label), std::move(files), total, chunk_count_for(total), "", ""};
}

TEST(Manifest, ChunkCountAndBounds) {
  // chunk_count_for rounds up: 0 bytes need no chunk, exactly kChunkBytes need one, and one byte
  // more needs two.
  EXPECT_EQ(chunk_count_for(0), 0u);
  EXPECT_EQ(chunk_count_for(kChunkBytes), 1u);
  EXPECT_EQ(chunk_count_for(kChunkBytes + 1), 2u);
  const std::string hash = sha256("");
  EXPECT_TRUE(check_manifest_bounds(manifest_with({{"a", 0, hash}})));

  auto version = manifest_with({{"a", 0, hash}});
  version.version = 2;
  EXPECT_TRUE(check_manifest_bounds(version)) << "the version is not examined";
  auto total = manifest_with({{"a", 5, hash}});
  total.total_bytes = 4;
  EXPECT_EQ(check_manifest_bounds(total).error(), "manifest 文件大小之和 5 与 total_bytes 4 不符");
  auto chunks = manifest_with({{"a", 5, hash}});
  chunks.chunk_count = 2;
  EXPECT_EQ(check_manifest_bounds(chunks).error(), "manifest 块数 2 与总大小不符");
  // Sizes that would wrap a 64-bit sum are refused by the limits before they can.
  auto wrap = manifest_with({{"a", 1, hash}});
  // 1 + UINT64_MAX wraps to 0, which total_bytes is set to match; the per-file cap refuses b
  // before any sum is compared.
  wrap.files.push_back({"b", UINT64_MAX, hash});
  wrap.total_bytes = 0;
  EXPECT_EQ(check_manifest_bounds(wrap).error(), "manifest 中文件 b 超过 2GB 上限");
  std::vector<FileEntry> many;
  // Each of the six files is within its own limit at the per-file maximum, but together they pass
  // the total limit named in the error.
  for (int i = 0; i < 6; ++i) many.push_back({std::to_string(i), kMaxFileBytes, hash});
  EXPECT_EQ(check_manifest_bounds(manifest_with(many)).error(), "manifest 声明总大小超过 10GB 上限");
  EXPECT_EQ(check_manifest_bounds(manifest_with({})).error(), "manifest 不含任何文件");
}

TEST(Manifest, HostileNamesAreRefused) {
  const std::string h = sha256("");
  for (const std::string path :
       {"", "/x", "\\x", "C:/x", "C:x", "../x", "a/../x", "a//b", "./a", "a/.", "a\x01", "a\x7f", "a.", "a ", "a/b./c",
        "CON", "con.txt", "a/Nul.tar.gz", "COM1", "lpt9.x", "Aux ", "a:b"}) {
    EXPECT_FALSE(check_manifest_names(manifest_with({{path, 0, h}}))) << path;
  }
  for (const std::string label : {"", ".", "..", "a/b", "a\\b", "C:", "PRN", "x.", "\t"}) {
    EXPECT_FALSE(check_manifest_names(manifest_with({{"a", 0, h}}, label))) << label;
  }
  EXPECT_EQ(check_manifest_names(manifest_with({{"../x", 0, h}})).error(), "非法的文件路径 \"../x\": 相对路径段");
  EXPECT_EQ(check_manifest_names(manifest_with({{"a", 0, h}}, "..")).error(), "非法的根目录名 \"..\": 相对路径段");

  // Paths that differ only in letter case count as duplicates, and the error names the later one.
  EXPECT_EQ(check_manifest_names(manifest_with({{"A.txt", 0, h}, {"a.TXT", 0, h}})).error(),
            "非法的文件路径 \"a.TXT\": 路径重复");
  // Case folding covers non-ASCII letters: "Ä" as a folder and "ä" as a file collide, and the
  // error names the file.
  EXPECT_EQ(check_manifest_names(manifest_with({{"Ä/x", 0, h}, {"ä", 0, h}})).error(),
            "非法的文件路径 \"ä\": 既是文件又是目录");
  EXPECT_FALSE(check_manifest_names(manifest_with({{"a", 0, h}, {"A/b", 0, h}})));

  // Names close to refused ones pass: COM10 and CONx are not device names, a leading dot or a
  // leading space in a segment is allowed, and the label may be non-ASCII.
  EXPECT_TRUE(check_manifest_names(manifest_with({{"a.txt", 0, h}, {"a/b", 0, h}, {"照片/ consoles.txt", 0, h},
                                                   {"COM10", 0, h}, {".hidden", 0, h}, {"CONx", 0, h}},
                                                  "备份")));
}

TEST(FileList, WalksSortedSkipsLinksAndHashes) {
  testing::TempDataFolder temp;
  const auto root = temp.base() / "docs";
  testing::write_file(root / "a.txt", "abc");
  testing::write_file(root / "a" / "b", "");
  testing::write_file(root / "z" / "y" / "x", "xyz");
  std::filesystem::create_directories(root / "empty");
  testing::write_file(temp.base() / "outside" / "secret", "s");
  std::filesystem::create_directory_symlink(temp.base() / "outside", root / "link");
  std::filesystem::create_symlink(temp.base() / "outside" / "secret", root / "filelink");

  // The walk lists only regular files: the empty folder, the folder link and the file link give no
  // entries, so nothing under outside is read.
  const auto walked = walk_folder(root);
  ASSERT_TRUE(walked) << walked.error();
  const auto files = hash_files(*walked);
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 3u);
  // Paths come back sorted by bytes, which puts "a.txt" before "a/b" because '.' sorts below '/'.
  EXPECT_EQ((*files)[0].path, "a.txt");
  EXPECT_EQ((*files)[1].path, "a/b");
  EXPECT_EQ((*files)[2].path, "z/y/x");
  EXPECT_EQ((*files)[0].sha256, sha256("abc"));
  EXPECT_EQ((*files)[2].size, 3u);

  EXPECT_EQ(walk_folder(root / "a.txt").error(), "所选路径不是目录: " + (root / "a.txt").string());
  // A trailing separator is ignored for the label; a root, or a path with no last folder name,
  // falls back to the default label 备份.
  EXPECT_EQ(root_label_of(root / ""), "docs");
  EXPECT_EQ(root_label_of("/"), "备份");
  EXPECT_EQ(root_label_of("/a/.."), "备份");
}

TEST(KeyFingerprint, OfBase64AndOfOtherText) {
  const std::string key = base64_encode(std::string(32, '\x07'));
  // The long fingerprint is the last 16 hex digits of the SHA-256 of the decoded key bytes and the
  // short one is the last 4; text that is not base64 is hashed as it stands.
  EXPECT_EQ(linkage_pubkey_fingerprint_long(key), sha256(std::string(32, '\x07')).substr(48));
  EXPECT_EQ(linkage_pubkey_fingerprint(key), sha256(std::string(32, '\x07')).substr(60));
  EXPECT_EQ(linkage_pubkey_fingerprint("not base64!"), sha256("not base64!").substr(60));
  // Strict decoding refuses padding whose unused bits are not zero, as in AB==, while AA==
  // decodes.
  EXPECT_FALSE(base64_decode_strict("AB=="));  // non-canonical trailing bits
  EXPECT_TRUE(base64_decode_strict("AA=="));
}

}  // namespace
}  // namespace quillfen::linkage

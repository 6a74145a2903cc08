// Transfer vectors: each file of tests/fixtures/linkage_vectors is one transfer as the service would hand
// it to the receiver (its chunks, and the sender key the account's device list registers), made by our own
// sender and then given one defect, with the text the receive must fail with, or, for a vector that must be
// received, the files it gives. Every failing vector must leave the destination empty.
// `DISABLED_Generate` writes the directory anew.

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "encoding.h"
#include "linkage/crypto.h"
#include "linkage/keypair.h"
#include "linkage/transfer.h"
#include "support/files.h"
#include "support/linkage_devices.h"

namespace quillfen::linkage {
namespace {

using testing::kSampleHardwareId;

// The path comes from a build-defined macro; both the generator and the parameterized test read
// and write this directory.
const std::filesystem::path kVectors = QUILLFEN_LINKAGE_VECTORS;
// Fixed key material lets the receiving test install the same receiver keys that the generator
// sealed to. It also lets the sender's public key serve as the default registered key.
const std::string kReceiverSecret(32, 'R');
const std::string kReceiverSeed(32, 'r');
const std::string kSenderSecret(32, 'S');
const std::string kSenderSeed(32, 's');
constexpr const char* kTask = "vector";

// Writes a keys file in the given data folder: the protected X25519 secret and Ed25519 seed as
// hex, the X25519 public key as base64, and the Ed25519 public key as hex. The host's `protect`
// results are dereferenced without checking.
void install_keys(const std::filesystem::path& data_folder, const std::string& x_secret, const std::string& seed) {
  const auto& host = platform::host();
  const StoredKeys stored{encoding::to_hex(*host.protect(x_secret)), encoding::to_hex(*host.protect(seed)),
                          base64_encode(*x25519_public_from_secret(x_secret)),
                          encoding::to_hex(*ed25519_public_from_seed(seed))};
  testing::write_file(data_folder / kKeysFileName, json::write_pretty(stored));
}

std::string sender_public() { return *x25519_public_from_secret(kSenderSecret); }
// This is the key every hand-sealed chunk below uses. It is derived from the sender's secret and
// the receiver's public key.
TransferKey transfer_key() { return *derive_transfer_key(kSenderSecret, *x25519_public_from_secret(kReceiverSecret)); }

// A failed seal is reported through `EXPECT_TRUE`, but whatever `out` holds is still returned.
std::string sealed(std::string_view plain, const TransferKey& key = transfer_key()) {
  std::string out;
  EXPECT_TRUE(seal_chunk(key, plain, out));
  return out;
}

// The chunks of a transfer whose manifest is `core` (signed by `seed`) and whose plain stream is `stream`.
std::vector<std::string> craft(const ManifestCore& core, std::string_view stream, const std::string& seed = kSenderSeed) {
  // The first chunk is the sender's 32-byte X25519 public key followed by the sealed compact
  // manifest JSON. The stream is then cut into `kChunkBytes` pieces, so an empty stream adds no
  // data chunks.
  auto manifest = *sign_manifest(core, seed);
  std::vector<std::string> chunks{sender_public() + sealed(json::compact(json::write(manifest)))};
  for (std::size_t at = 0; at < stream.size(); at += kChunkBytes) chunks.push_back(sealed(stream.substr(at, kChunkBytes)));
  return chunks;
}

// Builds a version-1 manifest core. `total_bytes` is the sum of the content sizes and
// `chunk_count` comes from `chunk_count_for`; for example, {"a.txt","hello"} gives `total_bytes`
// 5.
ManifestCore core_of(std::vector<std::pair<std::string, std::string>> files, std::string label = "vec") {
  ManifestCore core{1, std::move(label), {}, 0, 0};
  for (const auto& [path, content] : files) {
    core.files.push_back({path, content.size(), sha256(content)});
    core.total_bytes += content.size();
  }
  core.chunk_count = chunk_count_for(core.total_bytes);
  return core;
}

// Flips the lowest bit of the byte at `at` in a copy, leaving the caller's string untouched. `at`
// must be below the string's size.
std::string flip(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  return bytes;
}

struct Vector {
  std::string name;
  std::string expect;  // empty: the receive succeeds
  std::vector<std::string> chunks;
  // This key is stored base64-encoded in the vector file, and the key is omitted when `nullopt`.
  std::optional<std::string> registered_key;  // raw; the sender's when none
  std::map<std::string, std::string> files = {};  // what a successful receive writes: path → content
};

// "files" is written only for vectors that must be received, and "registered_key" only when set.
// The test reads both with fallbacks or only on success.
void write_vector(const Vector& vector) {
  cloud::Json chunks = cloud::Json::array();
  for (const auto& chunk : vector.chunks) chunks.push_back(base64_encode(chunk));
  cloud::Json file = {{"expect", vector.expect}, {"chunks", chunks}};
  if (!vector.files.empty()) file["files"] = vector.files;
  if (vector.registered_key) file["registered_key"] = base64_encode(*vector.registered_key);
  std::ofstream(kVectors / (vector.name + ".json")) << file.dump(1) << '\n';
}

TEST(LinkageVectors, DISABLED_Generate) {
  testing::TwoDevices devices;
  devices.as("sender");
  install_keys(devices.base() / "sender" / "quillfen", kSenderSecret, kSenderSeed);
  const auto folder = devices.base() / "vec";
  testing::write_file(folder / "a.txt", "hello");
  testing::write_file(folder / "sub" / "b.txt", "world!");
  testing::write_file(folder / "empty", "");
  for (int i = 0; i < 2; ++i) devices.cloud.script("POST", chunk_path(kTask, i), {{.status = 200}});
  devices.cloud.script("POST", std::string("/api/v1/device/linkage/transfers/") + kTask + "/finish-upload", {{.status = 200}});
  ASSERT_TRUE(run_send(kSampleHardwareId, {kTask, folder, base64_encode(*x25519_public_from_secret(kReceiverSecret))},
                       [](const TransferProgress&) {}));
  std::vector<std::string> base;
  // The first body posted to each chunk path becomes a base chunk. The folder's 11 bytes ("hello",
  // "world!", "") fit in one data chunk after the manifest chunk.
  for (int i = 0; i < 2; ++i) base.push_back(devices.cloud.requests_to("POST", chunk_path(kTask, i)).at(0).body);
  const std::string& manifest = base[0];
  const std::string& data = base[1];
  const std::string kNotRegistered = "发送方公钥不属于本账号的其他设备，已拒绝接收";
  // Pairs a legitimate "a.txt" with one hostile path holding "x", so every hostile vector's stream
  // is "hellox".
  const auto hostile = [](std::string path) { return core_of({{"a.txt", "hello"}, {std::move(path), "x"}}); };

  // Wiping the directory first keeps vectors dropped from the list below from surviving in the
  // fixtures.
  std::filesystem::remove_all(kVectors);
  std::filesystem::create_directories(kVectors);
  // Offset 32 skips the sender key that starts the manifest chunk. These vector names treat the
  // first 12 bytes of a sealed chunk as its nonce.
  std::vector<Vector> vectors = {
      {"valid", "", base, std::nullopt, {{"a.txt", "hello"}, {"sub/b.txt", "world!"}, {"empty", ""}}},
      {"manifest_key_bit", kNotRegistered, {flip(manifest, 3), data}},
      {"manifest_nonce_bit", std::string(kOpenFailed), {flip(manifest, 32 + 2), data}},
      {"manifest_ciphertext_bit", std::string(kOpenFailed), {flip(manifest, 32 + 12 + 5), data}},
      {"manifest_tag_bit", std::string(kOpenFailed), {flip(manifest, manifest.size() - 1), data}},
      {"data_nonce_bit", std::string(kOpenFailed), {manifest, flip(data, 0)}},
      {"data_ciphertext_bit", std::string(kOpenFailed), {manifest, flip(data, 12)}},
      {"data_tag_bit", std::string(kOpenFailed), {manifest, flip(data, data.size() - 3)}},
      {"data_chunk_missing", "块 1 下载被拒: no scripted answer（404 Not Found）", {manifest}},
      {"chunks_swapped", "manifest 块长度非法", {data, manifest}},
      {"manifest_truncated", "manifest 块长度非法", {manifest.substr(0, kMinManifestChunk - 1), data}},
      {"manifest_cut", std::string(kOpenFailed), {manifest.substr(0, manifest.size() - 1), data}},
      {"data_truncated", "块 1 长度与 manifest 不符", {manifest, data.substr(0, data.size() - 1)}},
      {"data_extended", "块 1 长度与 manifest 不符", {manifest, data + "x"}},
      {"data_of_another_transfer", std::string(kOpenFailed),
       {manifest, sealed("helloworld!", *derive_transfer_key(std::string(32, 'X'), *x25519_public_from_secret(kReceiverSecret)))}},
      {"data_other_content", "文件 a.txt 哈希校验失败", {manifest, sealed("jello" "world!")}},
      {"wrong_signature", "manifest 签名校验失败", [&] {
         // The manifest is signed with an unrelated seed, then its `ed25519_pubkey` is replaced
         // with the sender's. The signature therefore no longer matches the key it claims.
         auto signed_manifest = *sign_manifest(core_of({{"a.txt", "hello"}}), std::string(32, 'w'));
         signed_manifest.ed25519_pubkey = encoding::to_hex(*ed25519_public_from_seed(kSenderSeed));
         return std::vector<std::string>{sender_public() + sealed(json::compact(json::write(signed_manifest))), sealed("hello")};
       }()},
      {"sizes_disagree", "manifest 文件大小之和 5 与 total_bytes 6 不符", [&] {
         auto core = core_of({{"a.txt", "hello"}});
         // The stream "hello!" is 6 bytes, matching the forged total, so the failure comes from
         // the sum check rather than from chunk length.
         core.total_bytes = 6;
         return craft(core, "hello!");
       }()},
      {"chunk_count_disagrees", "manifest 块数 2 与总大小不符", [&] {
         auto core = core_of({{"a.txt", "hello"}});
         // Five bytes need one data chunk, but the manifest claims 2; only one is sent.
         core.chunk_count = 2;
         return craft(core, "hello");
       }()},
      {"version_2", "", [&] {
         auto core = core_of({{"a.txt", "hello"}});
         // This vector must be received, so the receiver does not reject a manifest whose version
         // is 2.
         core.version = 2;
         return craft(core, "hello");
       }(), std::nullopt, {{"a.txt", "hello"}}},
      {"path_parent", "非法的文件路径 \"../x\": 相对路径段", craft(hostile("../x"), "hellox")},
      {"path_absolute", "非法的文件路径 \"/x\": 空路径段", craft(hostile("/x"), "hellox")},
      {"path_backslash_root", "非法的文件路径 \"\\\\x\": 空路径段", craft(hostile("\\x"), "hellox")},
      {"path_drive", "非法的文件路径 \"C:/x\": 含冒号", craft(hostile("C:/x"), "hellox")},
      {"path_stream", "非法的文件路径 \"b:x\": 含冒号", craft(hostile("b:x"), "hellox")},
      {"path_device_name", "非法的文件路径 \"sub/CoM3.log\": 为设备保留名", craft(hostile("sub/CoM3.log"), "hellox")},
      {"path_trailing_dot", "非法的文件路径 \"x.\": 以点或空格结尾", craft(hostile("x."), "hellox")},
      {"path_trailing_blank", "非法的文件路径 \"x \": 以点或空格结尾", craft(hostile("x "), "hellox")},
      {"path_control", "非法的文件路径 \"x\\u001by\": 含控制字符", craft(hostile("x\x1by"), "hellox")},
      {"path_empty_component", "非法的文件路径 \"s//x\": 空路径段", craft(hostile("s//x"), "hellox")},
      {"path_dot", "非法的文件路径 \"./x\": 相对路径段", craft(hostile("./x"), "hellox")},
      {"path_empty", "非法的文件路径 \"\": 空路径段", craft(hostile(""), "hellox")},
      {"path_duplicate", "非法的文件路径 \"A.TXT\": 路径重复", craft(hostile("A.TXT"), "hellox")},
      {"path_file_and_folder", "非法的文件路径 \"A.txt/x\": 既是文件又是目录", craft(hostile("A.txt/x"), "hellox")},
      {"root_parent", "非法的根目录名 \"..\": 相对路径段", craft(core_of({{"a.txt", "hello"}}, ".."), "hello")},
      {"root_separator", "非法的根目录名 \"a/b\": 含路径分隔符", craft(core_of({{"a.txt", "hello"}}, "a/b"), "hello")},
      {"root_device_name", "非法的根目录名 \"nul\": 为设备保留名", craft(core_of({{"a.txt", "hello"}}, "nul"), "hello")},
      {"all_zero_key", std::string(kZeroAgreement), {std::string(32, '\0') + manifest.substr(32), data}, std::string(32, '\0')},
      {"sender_not_registered", kNotRegistered, base, *x25519_public_from_secret(std::string(32, 'U'))},
      {"sender_is_receiver", kNotRegistered,
       {*x25519_public_from_secret(kReceiverSecret) + manifest.substr(32), data}, *x25519_public_from_secret(kReceiverSecret)},
  };
  for (const auto& vector : vectors) write_vector(vector);
}

class LinkageVectors : public ::testing::TestWithParam<std::filesystem::path> {};

TEST_P(LinkageVectors, FailsAsExpectedAndLeavesNothing) {
  const auto file = cloud::Json::parse(testing::read_file(GetParam()));
  testing::TwoDevices devices;
  devices.as("receiver");
  install_keys(devices.base() / "receiver" / "quillfen", kReceiverSecret, kReceiverSeed);
  const auto& chunks = file.at("chunks");
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    devices.cloud.script("GET", chunk_path(kTask, i),
                         {{.status = 200, .body = *base64_decode_strict(chunks[i].get<std::string>()),
                           .content_type = "application/octet-stream"}});
  }
  // Vectors without "registered_key" register the sender's real public key, base64-encoded like
  // the file's own value.
  const std::string registered = file.value("registered_key", base64_encode(sender_public()));
  // The device list holds a single device, "dev-sender", whose `linkage_pubkey` is the key the
  // receive checks the first chunk's key against.
  devices.cloud.script("GET", std::string(kDevicesPath),
                       {{.body = cloud::Json{{"devices", {{{"device_id", "dev-sender"}, {"linkage_pubkey", registered}}}}}.dump()}});
  devices.cloud.script("POST", std::string("/api/v1/device/linkage/transfers/") + kTask + "/finish-download", {{.status = 200}});
  const auto save = devices.base() / "saved";
  std::filesystem::create_directories(save);
  const auto received = run_receive(kSampleHardwareId, {kTask, save, std::chrono::milliseconds(0)}, [](const TransferProgress&) {});
  // An empty "expect" marks a vector that must be received; every other vector must fail with
  // exactly this text.
  const std::string expect = file.at("expect");
  if (expect.empty()) {
    ASSERT_TRUE(received) << received.error();
    // Requiring a non-empty "files" stops a success vector from passing with nothing to compare.
    ASSERT_FALSE(file.at("files").empty());
    for (const auto& [path, content] : file.at("files").items()) {
      EXPECT_EQ(testing::read_file(*received / path), content.get<std::string>()) << path;
    }
    return;
  }
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error(), expect);
  // A failing receive must leave the save folder empty and must never report the download as
  // finished.
  EXPECT_TRUE(std::filesystem::is_empty(save));
  EXPECT_TRUE(devices.cloud.requests_to("POST", std::string("/api/v1/device/linkage/transfers/") + kTask + "/finish-download").empty());
}

std::vector<std::filesystem::path> vector_files() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(kVectors)) files.push_back(entry.path());
  // `directory_iterator` order is unspecified, so sorting keeps the test instances in a stable
  // order.
  std::ranges::sort(files);
  return files;
}

// Each instance is named after its vector file's stem, for example "path_parent".
INSTANTIATE_TEST_SUITE_P(Files, LinkageVectors, ::testing::ValuesIn(vector_files()),
                         [](const auto& info) { return info.param.stem().string(); });

}  // namespace
}  // namespace quillfen::linkage

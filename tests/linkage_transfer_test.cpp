#include "linkage/transfer.h"

#include <csignal>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/hardware.h"
#include "encoding.h"
#include "linkage/commands.h"
#include "linkage/crypto.h"
#include "linkage/keypair.h"
#include "platform/durable.h"
#include "support/files.h"
#include "support/held_calls.h"
#include "support/log_capture.h"
#include "support/invoke_command.h"
#include "support/linkage_devices.h"
#include "support/recording_port.h"
#include "support/slow_uploads.h"

namespace quillfen::linkage {
namespace {

using testing::kSampleHardwareId;

std::vector<std::filesystem::path> tree(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  if (!std::filesystem::exists(folder)) return found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    found.push_back(entry.path().lexically_relative(folder));
  }
  std::ranges::sort(found);
  return found;
}

// Everything that happens to the entries of a folder from now on: a name made, moved in, written, changed
// or removed there. Nothing at all must happen to a folder outside the destination, not even a file made
// and removed again.
class FolderWatch {
 public:
  explicit FolderWatch(const std::filesystem::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    constexpr auto kEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_MODIFY | IN_ATTRIB | IN_DELETE;
    EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), kEvents), 0);
  }
  ~FolderWatch() { close(fd_); }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // The names that something happened to, in order.
  std::vector<std::string> touched() const {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        names.emplace_back(event->len > 0 ? event->name : "");
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  }

 private:
  int fd_;
};

// Waits until `done` holds, looking again every few milliseconds; false only past a ceiling far above what
// any machine, however busy, takes.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

template <class Outcome>
bool ended(const std::shared_future<Outcome>& call) {
  return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Whether no transfer holds the claim `key` now.
bool claim_free(const std::string& key) { return TransferClaim::take(key).has_value(); }

class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    devices.cloud.script("POST", std::string(kRegisterPubkeyPath), {{.status = 200}});
    for (auto [device, key] : {std::pair{"receiver", &receiver_key}, std::pair{"sender", &sender_key}}) {
      devices.as(device);
      const auto enabled = linkage_enable(kSampleHardwareId);
      ASSERT_TRUE(enabled) << "transfers not enabled on the " << device << ": " << enabled.error();
      ASSERT_TRUE(enabled->contains("pubkey_b64") && (*enabled)["pubkey_b64"].is_string()) << enabled->dump();
      *key = (*enabled)["pubkey_b64"].get<std::string>();
    }
  }

  // The thread a command started ends before the test does: it works in this test's folders and cloud.
  void TearDown() override {
    for (const auto& key : started_) EXPECT_TRUE(eventually([&] { return claim_free(key); })) << key << " never ended";
  }

  // Invokes `command` ("linkage_receive" or "linkage_send") as the page would; the thread it starts for
  // `args.taskId` is waited for when the test ends.
  cloud::Json start(const std::string& command, const cloud::Json& args, const shell::AppHandle& app) {
    started_.push_back((command == "linkage_receive" ? "recv:" : "send:") + args["taskId"].get<std::string>());
    return testing::invoke_command(command, args, app);
  }

  // Sends `folder` as the sender and answers the receiver's chunk requests with what was uploaded.
  std::expected<std::string, std::string> send(const std::filesystem::path& folder, const std::string& task = "t-1",
                                               std::size_t max_manifest_chunk = kMaxManifestChunk) {
    devices.as("sender");
    for (int i = 0; i < 64; ++i) devices.cloud.script("POST", chunk_path(task, i), {{.status = 200}});
    devices.cloud.script("POST", "/api/v1/device/linkage/transfers/" + task + "/finish-upload", {{.status = 200}});
    auto sent = run_send(kSampleHardwareId, {task, folder, " " + receiver_key + " ", max_manifest_chunk},
                         [&](const TransferProgress& p) { events.push_back(p); });
    for (int i = 0; i < 64; ++i) {
      const auto uploads = devices.cloud.requests_to("POST", chunk_path(task, i));
      if (uploads.empty()) break;
      chunks.push_back(uploads.back().body);
    }
    return sent;
  }

  void serve(const std::vector<std::string>& served, const std::string& registered, const std::string& task = "t-1") {
    for (std::size_t i = 0; i < served.size(); ++i) {
      devices.cloud.script("GET", chunk_path(task, i), {{.status = 200, .body = served[i], .content_type = "application/octet-stream"}});
    }
    devices.cloud.script("GET", std::string(kDevicesPath),
                         {{.status = 200, .body = cloud::Json{{"devices", {{{"device_id", "dev-receiver"}, {"linkage_pubkey", receiver_key}},
                                                                           {{"device_id", "dev-sender"}, {"linkage_pubkey", registered}}}}}.dump()}});
    devices.cloud.script("POST", "/api/v1/device/linkage/transfers/" + task + "/finish-download", {{.status = 200}});
  }

  std::expected<std::filesystem::path, std::string> receive(const std::string& task = "t-1",
                                                            std::size_t max_manifest_chunk = kMaxManifestChunk) {
    devices.as("receiver");
    return run_receive(kSampleHardwareId,
                       {task, save_dir(), std::chrono::milliseconds(0), std::nullopt, max_manifest_chunk},
                       [&](const TransferProgress& p) { events.push_back(p); });
  }

  std::filesystem::path save_dir() const { return devices.base() / "saved"; }

  // Receives with the tag 0123456789abcdef in its temporary names; `after_check` and `max_name_bytes` as
  // ReceiveRequest says.
  std::expected<std::filesystem::path, std::string> receive_tagged(std::function<void(CheckedStep)> after_check = {},
                                                                   std::optional<std::size_t> max_name_bytes = {}) {
    devices.as("receiver");
    ReceiveRequest request{"t-1", save_dir(), std::chrono::milliseconds(0), "0123456789abcdef"};
    request.after_check = std::move(after_check);
    request.max_name_bytes = max_name_bytes;
    return run_receive(kSampleHardwareId, request, [](const TransferProgress&) {});
  }

  // Receives the transfer served as `sealed` with the tag 0123456789abcdef, its chunk 2 held back until
  // `meanwhile` has run; by then the first MiB of the file being written is on disk.
  std::expected<std::filesystem::path, std::string> receive_with_chunk_2_held(const std::vector<std::string>& sealed,
                                                                              const std::function<void()>& meanwhile) {
    devices.cloud.script("GET", chunk_path("t-1", 2),
                         {{.status = 200, .body = sealed[2], .content_type = "application/octet-stream", .held = true}});
    devices.as("receiver");
    testing::HeldCalls calls(devices.cloud);
    auto outcome = calls.start([&] {
      return run_receive(kSampleHardwareId, {"t-1", save_dir(), std::chrono::milliseconds(0), "0123456789abcdef"},
                         [](const TransferProgress&) {});
    });
    const auto asked = [&] { return !devices.cloud.requests_to("GET", chunk_path("t-1", 2)).empty(); };
    EXPECT_TRUE(eventually([&] { return asked() || ended(outcome); })) << "the receive neither asked for chunk 2 nor ended";
    EXPECT_TRUE(asked()) << "chunk 2 was never asked for";
    if (asked()) meanwhile();
    devices.cloud.release_held();
    return outcome.get();
  }

  // The sent chunk 0 sealed anew with white space after its manifest text, `size` bytes in all.
  std::string padded_chunk_zero(std::size_t size) {
    devices.as("sender");
    const auto keys = load_linkage_keys();
    const auto key = *derive_transfer_key(keys->x25519_secret, *base64_decode_strict(receiver_key));
    std::string plain;
    EXPECT_TRUE(open_chunk(key, std::string_view(chunks[0]).substr(kKeyBytes), plain));
    plain.resize(size - kKeyBytes - kSealOverhead, ' ');
    std::string sealed;
    EXPECT_TRUE(seal_chunk(key, plain, sealed));
    return keys->x25519_public + sealed;
  }

  // Chunks for `files` in the order given (a sender that sorts would not send them so), signed and sealed
  // as the sender's device would.
  std::vector<std::string> chunks_for(const std::string& root_label,
                                      const std::vector<std::pair<std::string, std::string>>& files) {
    devices.as("sender");
    const auto keys = load_linkage_keys();
    const auto key = *derive_transfer_key(keys->x25519_secret, *base64_decode_strict(receiver_key));
    ManifestCore core{kFormatVersion, root_label, {}, 0, 0};
    std::string stream;
    for (const auto& [path, content] : files) {
      core.files.push_back({path, content.size(), sha256(content)});
      stream += content;
    }
    core.total_bytes = stream.size();
    core.chunk_count = chunk_count_for(stream.size());
    std::vector<std::string> sealed(1);
    EXPECT_TRUE(seal_chunk(key, json::compact(json::write(*sign_manifest(core, keys->ed25519_seed))), sealed[0]));
    sealed[0].insert(0, keys->x25519_public);
    for (std::size_t at = 0; at < stream.size(); at += kChunkBytes) {
      EXPECT_TRUE(seal_chunk(key, std::string_view(stream).substr(at, kChunkBytes), sealed.emplace_back()));
    }
    return sealed;
  }

  testing::TwoDevices devices;
  std::string receiver_key, sender_key;
  std::vector<std::string> chunks;
  std::vector<TransferProgress> events;

 private:
  std::vector<std::string> started_;  // the claims of the threads commands started
};

TEST_F(Transfer, AFolderTravelsEndToEnd) {
  const auto folder = devices.base() / "outbox" / "相册";
  std::string big(3 * kChunkBytes + 12345, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1000);
  testing::write_file(folder / "empty.txt", "");
  testing::write_file(folder / "子目录" / "文件 ü.bin", "héllo");
  testing::write_file(folder / "big.bin", big);
  testing::write_file(folder / "z" / "last-empty", "");
  std::filesystem::create_directories(folder / "nothing-here");

  const auto hash = send(folder);
  ASSERT_TRUE(hash) << hash.error();
  ASSERT_EQ(chunks.size(), 5u);  // the manifest and four data chunks
  const auto finish = devices.cloud.requests_to("POST", "/api/v1/device/linkage/transfers/t-1/finish-upload");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_EQ(cloud::Json::parse(finish[0].body), (cloud::Json{{"manifest_hash", *hash}}));
  EXPECT_EQ(chunks[0].substr(0, 32), *base64_decode_strict(sender_key));
  const std::uint64_t total = big.size() + 6;
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].sent_bytes, 0u);
  EXPECT_EQ(events[1].sent_bytes, kChunkBytes);
  EXPECT_EQ(events[4].sent_bytes, total);
  EXPECT_EQ(events[4].total_bytes, total);

  serve(chunks, sender_key);
  events.clear();
  const auto destination = receive();
  ASSERT_TRUE(destination) << destination.error();
  EXPECT_EQ(*destination, save_dir() / "相册");
  EXPECT_EQ(testing::read_file(*destination / "big.bin"), big);
  EXPECT_EQ(testing::read_file(*destination / "子目录" / "文件 ü.bin"), "héllo");
  EXPECT_TRUE(std::filesystem::is_regular_file(*destination / "empty.txt"));
  EXPECT_TRUE(std::filesystem::is_regular_file(*destination / "z" / "last-empty"));
  // Empty folders are not part of the format; only files travel.
  EXPECT_EQ(tree(*destination), (std::vector<std::filesystem::path>{"big.bin", "empty.txt", "z", "z/last-empty", "子目录",
                                                                     "子目录/文件 ü.bin"}));
  EXPECT_EQ(events.back().status, "done");
  EXPECT_EQ(events.back().sent_bytes, total);
  EXPECT_EQ(devices.cloud.requests_to("POST", "/api/v1/device/linkage/transfers/t-1/finish-download").size(), 1u);
}

TEST_F(Transfer, OnlyEmptyFilesSendTheManifestAlone) {
  const auto folder = devices.base() / "outbox" / "e";
  testing::write_file(folder / "a", "");
  testing::write_file(folder / "b" / "c", "");
  ASSERT_TRUE(send(folder));
  ASSERT_EQ(chunks.size(), 1u);
  serve(chunks, sender_key);
  const auto destination = receive();
  ASSERT_TRUE(destination) << destination.error();
  EXPECT_EQ(tree(*destination), (std::vector<std::filesystem::path>{"a", "b", "b/c"}));
}

TEST_F(Transfer, SenderRefusals) {
  const auto folder = devices.base() / "outbox" / "s";
  std::filesystem::create_directories(folder / "only-a-folder");
  devices.as("sender");
  const auto run = [&](const std::string& key) {
    return run_send(kSampleHardwareId, {"t-9", folder, key}, [](const TransferProgress&) {}).error();
  };
  EXPECT_EQ(run(receiver_key), "目录里没有可传文件");
  EXPECT_EQ(run("not base64"), "目标公钥不是合法 base64");
  EXPECT_EQ(run(base64_encode(std::string(31, 'k'))), "目标公钥长度不为 32 字节");
  EXPECT_EQ(run(sender_key), "目标公钥与本机公钥相同，无法发给自己");
  EXPECT_EQ(run(base64_encode(std::string(32, '\0'))), kZeroAgreement);
  EXPECT_TRUE(devices.cloud.requests_to("POST", chunk_path("t-9", 0)).empty());
}

TEST_F(Transfer, NamesTheReceiverRefusesStopTheSendBeforeAnyUpload) {
  devices.as("sender");
  const struct {
    const char* folder;
    const char* file;
    const char* error;
  } cases[] = {
      {"n1", "sub/aux.c", "接收方会拒收此名称，请改名后再发送: 非法的文件路径 \"sub/aux.c\": 为设备保留名"},
      {"n2", "notes.", "接收方会拒收此名称，请改名后再发送: 非法的文件路径 \"notes.\": 以点或空格结尾"},
      {"n3", "a\tb.txt", "接收方会拒收此名称，请改名后再发送: 非法的文件路径 \"a\\tb.txt\": 含控制字符"},
      {"n4", "12:30.txt", "接收方会拒收此名称，请改名后再发送: 非法的文件路径 \"12:30.txt\": 含冒号"},
      {"Notes.", "ok.txt", "接收方会拒收此名称，请改名后再发送: 非法的根目录名 \"Notes.\": 以点或空格结尾"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto folder = devices.base() / "outbox" / c.folder;
    testing::write_file(folder / "fine.txt", "fine");
    testing::write_file(folder / c.file, "refused");
    const auto sent = run_send(kSampleHardwareId, {c.folder, folder, receiver_key}, [](const TransferProgress&) {});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.error);
    EXPECT_TRUE(devices.cloud.requests_to("POST", chunk_path(c.folder, 0)).empty());
  }
}

TEST_F(Transfer, AReceiveFromAnUnreadableRegisteredKeyEndsWithItsEventAndFreesItsClaim) {
  const auto folder = devices.base() / "outbox" / "p";
  testing::write_file(folder / "a", "abc");
  ASSERT_TRUE(send(folder));
  serve(chunks, "====");  // the sender's registered key: padding with nothing to pad
  devices.as("receiver");
  auto login = testing::sample_login(testing::TwoDevices::kNow, testing::TwoDevices::kNow + 30 * 86400);
  login.device_id = "dev-receiver";
  login.hardware_id = hardware::compute_fingerprint().id;  // the one the receive thread computes
  ASSERT_TRUE(testing::store_login(login));

  const auto port = std::make_shared<testing::RecordingPort>();
  shell::AppHandle app{port};
  app.listen("transfer-progress", 1);
  const cloud::Json args{{"taskId", "t-1"}, {"saveDir", save_dir().string()}};
  ASSERT_EQ(start("linkage_receive", args, app), (cloud::Json{{"ok", true}, {"value", nullptr}}));
  // The thread emits its last event before it lets the claim go.
  ASSERT_TRUE(eventually([] { return claim_free("recv:t-1"); })) << "the receive kept its claim";
  const auto events = port->events("transfer-progress");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (cloud::Json{{"task_id", "t-1"}, {"direction", "recv"}, {"sent_bytes", 0}, {"total_bytes", 0},
                                        {"status", "error"}, {"error", "发送方公钥不属于本账号的其他设备，已拒绝接收"}}));
}

// A computer paired to a family member's account has only its device login. The service refuses it the
// account's devices (403), and then what the family sends it still arrives on the keys the transfer carries;
// any other failure to read the list refuses the receive, as on any computer.
TEST_F(Transfer, AManagedComputerTakesTheTransfersOwnKeysOnlyWhenTheServiceRefusesItTheAccount) {
  const auto folder = devices.base() / "outbox" / "p";
  testing::write_file(folder / "a", "abc");
  ASSERT_TRUE(send(folder));
  const testing::ScriptedAnswer refused{.status = 403, .body = R"({"detail":"托管设备不能使用账号功能"})"};
  const testing::ScriptedAnswer failing{.status = 500, .body = R"({"detail":"托管设备不能使用账号功能"})"};
  const testing::ScriptedAnswer renewed{.body = R"({"account_id":"acc-1","account_token":"acc-token","expires_in":7200})"};
  const struct {
    const char* name;
    testing::ScriptedAnswer refresh;
    std::optional<testing::ScriptedAnswer> devices;  // none: the list as `serve` scripts it
    std::string refusal;                              // empty: received
  } rows[] = {
      {"the renewal refused", refused, std::nullopt, ""},
      {"the list refused", renewed, refused, ""},
      {"the renewal failing", failing, std::nullopt, "500 Internal Server Error"},
      {"the list failing", renewed, failing, "托管设备不能使用账号功能（500 Internal Server Error）"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(save_dir());
    // The sender's key is registered to no device of the account.
    serve(chunks, base64_encode(std::string(32, 'k')));
    devices.cloud.script("POST", "/api/v1/identity/account/refresh", {row.refresh});
    if (row.devices) devices.cloud.script("GET", std::string(kDevicesPath), {*row.devices});
    devices.as("receiver");
    ASSERT_TRUE(testing::store_login({.account_id = "",
                                      .account_token = "",
                                      .account_token_expires_at = 0,
                                      .device_id = "dev-receiver",
                                      .device_token = std::string(testing::kSampleDeviceToken),
                                      .hardware_id = std::string(kSampleHardwareId),
                                      .expires_at = testing::TwoDevices::kNow + 30 * 86400,
                                      .managed = true}));
    const testing::LogCapture log("warn");
    const auto destination = receive();
    EXPECT_EQ(log.contains("[linkage] 托管设备读不到账号的设备列表，按传输自带的密钥接收"), row.refusal.empty());
    if (row.refusal.empty()) {
      ASSERT_TRUE(destination) << destination.error();
      EXPECT_EQ(testing::read_file(*destination / "a"), "abc");
    } else {
      ASSERT_FALSE(destination) << "received into " << destination->string();
      EXPECT_NE(destination.error().find(row.refusal), std::string::npos) << destination.error();
      EXPECT_TRUE(tree(save_dir()).empty());
    }
  }

  // Its own key is still never taken for a sender's.
  devices.cloud.script("POST", "/api/v1/identity/account/refresh",
                       {{.status = 403, .body = R"({"detail":"托管设备不能使用账号功能"})"}});
  devices.cloud.script("GET", chunk_path("t-1", 0),
                       {{.status = 200, .body = padded_chunk_zero(chunks[0].size()).replace(0, kKeyBytes, *base64_decode_strict(receiver_key)),
                         .content_type = "application/octet-stream"}});
  const auto own = receive();
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), "发送方公钥不属于本账号的其他设备，已拒绝接收");
}

TEST_F(Transfer, AChunkRefusedOnceIsSentAgainWithARenewedToken) {
  devices.as("sender");
  devices.cloud.script("POST", "/api/home/device/refresh", {{.body = R"({"device_token":"device-token-NEW"})"}});
  devices.cloud.script("POST", chunk_path("u-1", 3), {{.status = 401}, {.status = 200}});
  std::string sealed = "sealed bytes";
  ASSERT_TRUE(upload_chunk(kSampleHardwareId, "u-1", 3, sealed));
  EXPECT_EQ(sealed, "sealed bytes");
  const auto sent = devices.cloud.requests_to("POST", chunk_path("u-1", 3));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer device-token-NEW");
  EXPECT_EQ(sent[1].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(sent[1].body, "sealed bytes");

  devices.cloud.script("POST", chunk_path("u-1", 4), {{.status = 401, .body = R"({"detail":"凭证失效"})"}});
  EXPECT_EQ(upload_chunk(kSampleHardwareId, "u-1", 4, sealed).error(), "块 4 上传被拒: 凭证失效（401 Unauthorized）");
  EXPECT_FALSE(testing::stored_login());  // refused twice: the stored login is cleared
}

TEST_F(Transfer, WaitsForTheSenderOnlyWhileAnswered409) {
  devices.cloud.script("GET", chunk_path("t-1", 0), {{.status = 409}, {.status = 409}, {.status = 404, .body = R"({"detail":"任务不存在"})"}});
  EXPECT_EQ(receive().error(), "manifest 块下载被拒: 任务不存在（404 Not Found）");
  EXPECT_EQ(devices.cloud.requests_to("GET", chunk_path("t-1", 0)).size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(save_dir()));
}

TEST_F(Transfer, ChunkHeaderHashIsChecked) {
  const auto folder = devices.base() / "outbox" / "h";
  testing::write_file(folder / "a", "abc");
  ASSERT_TRUE(send(folder));
  serve(chunks, sender_key);
  std::string upper = sha256(chunks[1]);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  devices.cloud.script("GET", chunk_path("t-1", 1),
                       {{.status = 200, .body = chunks[1], .content_type = "application/octet-stream", .headers = {{"X-Chunk-SHA256", upper}}},
                        {.status = 200, .body = chunks[1], .content_type = "application/octet-stream",
                         .headers = {{"X-Chunk-SHA256", sha256(chunks[1])}}}});
  EXPECT_EQ(receive().error(), "块 1 sha256 校验失败");
  EXPECT_TRUE(tree(save_dir()).empty());
  EXPECT_TRUE(receive());
}

TEST_F(Transfer, SwappedFullChunksFailOnTheFileHashAndLeaveNothing) {
  const auto folder = devices.base() / "outbox" / "w";
  std::string content(2 * kChunkBytes, 'a');
  std::fill(content.begin() + kChunkBytes, content.end(), 'b');
  testing::write_file(folder / "ab.bin", content);
  ASSERT_TRUE(send(folder));
  ASSERT_EQ(chunks.size(), 3u);
  std::swap(chunks[1], chunks[2]);
  serve(chunks, sender_key);
  EXPECT_EQ(receive().error(), "文件 ab.bin 哈希校验失败");
  EXPECT_TRUE(tree(save_dir()).empty());
}

TEST_F(Transfer, NoWriteFollowsALinkOutOfTheDestination) {
  const auto folder = devices.base() / "outbox" / "l";
  testing::write_file(folder / "sub" / "x.txt", "x");
  ASSERT_TRUE(send(folder));
  serve(chunks, sender_key);
  const auto outside = devices.base() / "outside";
  testing::write_file(outside / "x.txt.0123456789abcdef.quillfen-part", "not the receive's, however it is named");
  std::filesystem::create_directories(save_dir() / "l");
  std::filesystem::create_directory_symlink(outside, save_dir() / "l" / "sub");
  EXPECT_EQ(receive().error(), "目标位置 " + (save_dir() / "l" / "sub").string() + " 是链接，已拒绝写入");
  std::filesystem::remove(save_dir() / "l" / "sub");
  std::filesystem::create_directory_symlink(outside, save_dir() / "l2");
  std::filesystem::remove(save_dir() / "l");
  std::filesystem::rename(save_dir() / "l2", save_dir() / "l");
  EXPECT_EQ(receive().error(), "目标位置 " + (save_dir() / "l").string() + " 是链接，已拒绝写入");
  EXPECT_EQ(tree(outside), (std::vector<std::filesystem::path>{"x.txt.0123456789abcdef.quillfen-part"}));
}

TEST_F(Transfer, AFailedReceiveKeepsTheVerifiedFilesAndRemovesOnlyTheOneItWasWriting) {
  const auto folder = devices.base() / "outbox" / "f";
  testing::write_file(folder / "a.txt", "first file");
  testing::write_file(folder / "b.bin", std::string(kChunkBytes, 'b'));  // begins in chunk 1, ends in chunk 2
  ASSERT_TRUE(send(folder));
  ASSERT_EQ(chunks.size(), 3u);
  serve(chunks, sender_key);
  devices.cloud.script("GET", chunk_path("t-1", 2), {{.status = 404, .body = R"({"detail":"块不存在"})"}});
  testing::write_file(save_dir() / "f" / "b.bin", "kept until a verified b.bin replaces it");
  EXPECT_EQ(receive().error(), "块 2 下载被拒: 块不存在（404 Not Found）");
  EXPECT_EQ(tree(save_dir() / "f"), (std::vector<std::filesystem::path>{"a.txt", "b.bin"}));
  EXPECT_EQ(testing::read_file(save_dir() / "f" / "a.txt"), "first file");
  EXPECT_EQ(testing::read_file(save_dir() / "f" / "b.bin"), "kept until a verified b.bin replaces it");
}

// A receive killed half-way leaves the file it was writing only under its temporary name.
TEST_F(Transfer, AKilledReceiveLeavesNoUnverifiedFileUnderAFinalName) {
  const auto folder = devices.base() / "outbox" / "k";
  testing::write_file(folder / "a.txt", "first file");
  testing::write_file(folder / "b.bin", std::string(2 * kChunkBytes, 'b'));
  ASSERT_TRUE(send(folder));
  serve(chunks, sender_key);
  // Chunk 2 is held back: the receive is killed while it waits for it.
  devices.cloud.script("GET", chunk_path("t-1", 2),
                       {{.status = 200, .body = chunks[2], .content_type = "application/octet-stream", .held = true}});
  devices.as("receiver");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    run_receive(kSampleHardwareId, {"t-1", save_dir(), std::chrono::milliseconds(0), "00000000000000aa"},
                [](const TransferProgress&) {});
    _exit(0);
  }
  int status = 0;
  bool exited = false;
  EXPECT_TRUE(eventually([&] {
    exited = exited || waitpid(child, &status, WNOHANG) == child;
    return exited || !devices.cloud.requests_to("GET", chunk_path("t-1", 2)).empty();
  })) << "the receive neither asked for chunk 2 nor ended";
  if (!exited) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  devices.cloud.release_held();
  ASSERT_FALSE(exited) << "the receive ended before it asked for chunk 2";
  const auto left = tree(save_dir() / "k");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], "a.txt");  // verified before the kill
  EXPECT_EQ(testing::read_file(save_dir() / "k" / "a.txt"), "first file");
  EXPECT_EQ(left[1], "b.bin.00000000000000aa.quillfen-part");

  // The next receive of the same task, under a tag of its own, clears them and lands the files.
  devices.cloud.script("GET", chunk_path("t-1", 2), {{.status = 200, .body = chunks[2], .content_type = "application/octet-stream"}});
  ASSERT_TRUE(receive());
  EXPECT_EQ(tree(save_dir() / "k"), (std::vector<std::filesystem::path>{"a.txt", "b.bin"}));
}

// Empty files deep in long-named folders, so that a few thousand of them make a chunk 0 of exactly `size`
// bytes; every byte added to a file's name adds one to the manifest. The names, in the folder below `folder`.
std::vector<std::string> fill_manifest(const std::filesystem::path& folder, std::size_t size) {
  std::string deep;
  for (char c = 'a'; c < 'a' + 12; ++c) deep += std::string(250, c) + "/";
  constexpr std::size_t kShortest = 6, kLongest = 255;
  const std::size_t text_bytes = size - kKeyBytes - kSealOverhead;
  const std::size_t count = text_bytes / (deep.size() + (kShortest + kLongest) / 2 + 100);
  const auto text_size = [&](std::size_t files) {
    ManifestCore core{kFormatVersion, path_text(folder.filename()), {}, 0, 0};
    core.files.assign(files, FileEntry{deep + std::string(kShortest, '0'), 0, sha256("")});
    return json::compact(json::write(*sign_manifest(core, std::string(32, 's')))).size();
  };
  const std::size_t per_file = text_size(2) - text_size(1);
  std::size_t missing = text_bytes - (text_size(1) + (count - 1) * per_file);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back(fmt::format("{:06}", i));
  EXPECT_LE(missing, count * (kLongest - kShortest));
  for (auto& name : names) {
    const std::size_t added = std::min(missing, kLongest - kShortest);
    name.append(added, 'x');
    missing -= added;
  }
  std::filesystem::create_directories(folder / deep);
  for (const auto& name : names) std::ofstream(folder / deep / name, std::ios::binary);
  for (auto& name : names) name.insert(0, deep);
  return names;
}

// 200,000 files with 120-byte paths, each as large as a file may be, fit in one manifest chunk of the real
// size: counted from the size of one and of two such files, the same for every further one.
TEST(ManifestChunkLimit, HoldsTwoHundredThousandFilesWithLongPaths) {
  const auto chunk_size = [](std::size_t files) {
    const std::vector<WalkedFile> walked(files, WalkedFile{std::string(120, 'p'), kMaxFileBytes, {}});
    return manifest_chunk_size(std::string(255, 'r'), walked);
  };
  const std::size_t per_file = chunk_size(2) - chunk_size(1);  // the same for every further file
  EXPECT_LE(chunk_size(1) + 199'999 * per_file, kMaxManifestChunk);
}

// The limits are made small here so that a folder over them stays small; the size the sender computes
// before reading any file must be the size of the chunk it then uploads, to the byte.
constexpr std::size_t kSmallManifestChunk = 64 * 1024;

TEST_F(Transfer, TheSenderRefusesAManifestChunkOverTheSharedLimitBeforeAnyUpload) {
  const auto folder = devices.base() / "outbox" / "many";
  const auto names = fill_manifest(folder, kSmallManifestChunk + 1);
  const auto sent = send(folder, "t-1", kSmallManifestChunk);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), fmt::format("目录文件过多（共 {} 个），文件清单超过 64MB（V1 上限）", names.size()));
  EXPECT_TRUE(devices.cloud.requests_to("POST", chunk_path("t-1", 0)).empty());
  EXPECT_TRUE(events.empty());

  // One byte shorter, the manifest chunk is exactly at the limit and goes.
  const auto& longest = names.front();
  std::filesystem::rename(folder / longest, folder / longest.substr(0, longest.size() - 1));
  chunks.clear();
  const auto at_limit = send(folder, "t-1", kSmallManifestChunk);
  ASSERT_TRUE(at_limit) << at_limit.error();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].size(), kSmallManifestChunk);
}

TEST_F(Transfer, TheReceiverTakesAManifestChunkUpToTheSharedLimit) {
  const auto folder = devices.base() / "outbox" / "m";
  testing::write_file(folder / "a.txt", "abc");
  ASSERT_TRUE(send(folder));
  ASSERT_EQ(chunks.size(), 2u);
  serve({padded_chunk_zero(kSmallManifestChunk + 1), chunks[1]}, sender_key);
  const auto refused = receive("t-1", kSmallManifestChunk);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("the answer is larger than the {} bytes a request accepts", kSmallManifestChunk));
  EXPECT_TRUE(tree(save_dir()).empty());

  serve({padded_chunk_zero(kSmallManifestChunk), chunks[1]}, sender_key);
  const auto received = receive("t-1", kSmallManifestChunk);
  ASSERT_TRUE(received) << received.error();
  EXPECT_EQ(testing::read_file(*received / "a.txt"), "abc");
}

// While it lives, the process's own (soft) limit on `resource` is `value`. A write past a file-size limit
// then fails with EFBIG instead of ending the process with SIGXFSZ.
class ProcessLimit {
 public:
  using Resource = decltype(RLIMIT_FSIZE);
  ProcessLimit(Resource resource, rlim_t value) : resource_(resource), previous_signal_(std::signal(SIGXFSZ, SIG_IGN)) {
    EXPECT_EQ(getrlimit(resource_, &previous_), 0);
    rlimit limit = previous_;
    limit.rlim_cur = value;
    EXPECT_EQ(setrlimit(resource_, &limit), 0);
  }
  ~ProcessLimit() {
    setrlimit(resource_, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }
  ProcessLimit(const ProcessLimit&) = delete;
  ProcessLimit& operator=(const ProcessLimit&) = delete;

 private:
  Resource resource_;
  rlimit previous_{};
  void (*previous_signal_)(int);
};

rlim_t open_files_now() {
  return static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

TEST_F(Transfer, AFileTheSystemWillNotWriteWholeFailsTheReceiveNamingIt) {
  serve(chunks_for("big", {{"x.bin", std::string(300 * 1024, 'x')}}), sender_key);
  const auto part = save_dir() / "big" / "x.bin.0123456789abcdef.quillfen-part";
  std::expected<std::filesystem::path, std::string> received;
  {
    const ProcessLimit limit(RLIMIT_FSIZE, 256 * 1024);
    devices.as("receiver");
    received = run_receive(kSampleHardwareId, {"t-1", save_dir(), std::chrono::milliseconds(0), "0123456789abcdef"},
                           [](const TransferProgress&) {});
  }
  ASSERT_FALSE(received) << "received into " << received->string();
  EXPECT_EQ(received.error(), "写入 " + part.string() + " 失败：" + std::error_code(EFBIG, std::generic_category()).message());
  EXPECT_EQ(tree(save_dir()), std::vector<std::filesystem::path>{});
}

// However deep a file lies, the receive holds only a few folders open at a time.
TEST_F(Transfer, AFileDeepInFoldersIsReceivedWithFewFoldersOpen) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "d/";
  serve(chunks_for("deep", {{deep + "x.txt", "deep down"}}), sender_key);
  std::expected<std::filesystem::path, std::string> received;
  {
    const ProcessLimit limit(RLIMIT_NOFILE, open_files_now() + 64);
    received = receive();
  }
  ASSERT_TRUE(received) << received.error();
  EXPECT_EQ(testing::read_file(*received / (deep + "x.txt")), "deep down");
}

// The path below `folder`, in folders of at most 200 bytes each, of a file "x.txt" whose whole path is `bytes` long.
std::string path_of_length(const std::filesystem::path& folder, std::size_t bytes) {
  std::string below;
  char letter = 'a';
  // Each folder takes its name and a "/"; none is left with a single byte, which no folder could take.
  for (std::size_t left = bytes - folder.native().size() - std::string_view("/x.txt").size(); left > 0; ++letter) {
    std::size_t name = std::min<std::size_t>(200, left - 1);
    if (left - name - 1 == 1) --name;
    below += std::string(name, letter) + "/";
    left -= name + 1;
  }
  return below + "x.txt";
}

// A file path, by how many bytes it passes the longest path the system takes whole.
struct PathPast {
  const char* row;
  std::size_t past;
};

void PrintTo(const PathPast& path, std::ostream* out) { *out << path.row; }

class AFilePath : public Transfer, public ::testing::WithParamInterface<PathPast> {};

// A file takes a temporary name longer than its own, but only its own path must be short enough for the system:
// the writer reaches the temporary name from its folder's handle. A longer path is refused before any folder of it
// is made.
TEST_P(AFilePath, IsReceivedUpToTheLongestTheSystemTakesAndRefusedPastItBeforeAnythingIsMade) {
  const auto [row, past] = GetParam();
  const auto destination = save_dir() / "long";
  const auto below = path_of_length(destination, platform::max_path_bytes() + past);
  ASSERT_EQ((destination / below).native().size(), platform::max_path_bytes() + past);
  serve(chunks_for("long", {{below, "deep down"}}), sender_key);
  std::filesystem::create_directories(save_dir());
  const FolderWatch watch(save_dir());
  const auto received = receive_tagged();
  if (past == 0) {
    ASSERT_TRUE(received) << received.error();
    EXPECT_EQ(testing::read_file(destination / below), "deep down");
    // Nothing but the file in its folder: its temporary name is gone.
    EXPECT_EQ(tree((destination / below).parent_path()), std::vector<std::filesystem::path>{"x.txt"});
    return;
  }
  ASSERT_FALSE(received) << "received into " << received->string();
  EXPECT_EQ(received.error(), "写入 " + (destination / below).string() + " 失败：" +
                                  std::make_error_code(std::errc::filename_too_long).message());
  EXPECT_EQ(watch.touched(), std::vector<std::string>{});
  EXPECT_EQ(tree(save_dir()), std::vector<std::filesystem::path>{});
}

INSTANTIATE_TEST_SUITE_P(Receive, AFilePath,
                         ::testing::Values(PathPast{"AsLongAsTheSystemTakes", 0}, PathPast{"OneBytePast", 1},
                                           PathPast{"FarPast", 300}),
                         [](const auto& info) { return std::string(info.param.row); });

std::string repeated(std::string_view text, std::size_t times) {
  std::string whole;
  for (std::size_t i = 0; i < times; ++i) whole += text;
  return whole;
}

// A file name that `fits` the folder (of up to 255 bytes, as this machine's file systems take) or not.
struct NamedFile {
  const char* row;
  std::string name;
  bool fits;
};

void PrintTo(const NamedFile& file, std::ostream* out) { *out << file.row; }

class ALongFileName : public Transfer, public ::testing::WithParamInterface<NamedFile> {};

// The temporary name adds a tag and a suffix to the name: where the whole would not fit the folder, the name is
// cut short in it, so every name the folder takes is received. A name it does not take is refused before
// anything is made.
TEST_P(ALongFileName, IsReceivedWholeWhenTheFolderTakesItAndRefusedBeforeAnythingIsMadeWhenNot) {
  const auto& [row, name, fits] = GetParam();
  serve(chunks_for("photos", {{name, "long-named"}}), sender_key);
  std::filesystem::create_directories(save_dir());
  const FolderWatch watch(save_dir());
  const auto received = receive_tagged();
  if (fits) {
    ASSERT_TRUE(received) << received.error();
    EXPECT_EQ(tree(*received), std::vector<std::filesystem::path>{name});
    EXPECT_EQ(testing::read_file(*received / name), "long-named");
    return;
  }
  ASSERT_FALSE(received) << "received into " << received->string();
  EXPECT_EQ(received.error(), "写入 " + (save_dir() / "photos" / name).string() + " 失败：" +
                                  std::make_error_code(std::errc::filename_too_long).message());
  EXPECT_EQ(watch.touched(), std::vector<std::string>{});
  EXPECT_EQ(tree(save_dir()), std::vector<std::filesystem::path>{});
}

INSTANTIATE_TEST_SUITE_P(Receive, ALongFileName,
                         ::testing::Values(NamedFile{"Bytes224", std::string(220, 'a') + ".bin", true},
                                           NamedFile{"Bytes225", std::string(221, 'a') + ".bin", true},
                                           NamedFile{"Bytes244Chinese", repeated("长", 80) + ".bin", true},
                                           NamedFile{"Bytes255", std::string(251, 'a') + ".bin", true},
                                           NamedFile{"Bytes256", std::string(252, 'a') + ".bin", false}),
                         [](const auto& info) { return std::string(info.param.row); });

// The temporary name of a long name is cut short: what a killed receive left under such a name goes, and the
// user's files of names much like it stay.
TEST_F(Transfer, AReceiveRemovesTheShortenedPartFileOfALongNameItWrites) {
  const std::string name = repeated("长", 80) + ".bin";  // its temporary name keeps 74 characters of it
  const std::string stem = repeated("长", 74);
  serve(chunks_for("photos", {{name, "long-named"}}), sender_key);
  const auto destination = save_dir() / "photos";
  testing::write_file(destination / (stem + ".fedcba9876543210.quillfen-part"), "left by a killed receive");
  const std::vector<std::filesystem::path> kept = {
      repeated("长", 73) + ".fedcba9876543210.quillfen-part",  // cut elsewhere
      stem + ".FEDCBA9876543210.quillfen-part",                // not a tag this client draws
      stem + "长.bin",
  };
  for (const auto& file : kept) testing::write_file(destination / file, "the user's");
  const auto received = receive_tagged();
  ASSERT_TRUE(received) << received.error();
  auto expected = kept;
  expected.emplace_back(name);
  std::ranges::sort(expected);
  EXPECT_EQ(tree(destination), expected);
  for (const auto& file : kept) EXPECT_EQ(testing::read_file(destination / file), "the user's");
}

// A folder whose names take at most `limit` bytes, too few to keep any of `name` in its temporary name.
struct TinyNameLimit {
  const char* row;
  std::size_t limit;
  std::string name;
};

void PrintTo(const TinyNameLimit& folder, std::ostream* out) { *out << folder.row; }

class AFolderWithATinyNameLimit : public Transfer, public ::testing::WithParamInterface<TinyNameLimit> {};

// There the temporary name is the tag and the suffix alone: the file is received under it, and what a killed
// receive left under such a name goes, while the user's files of names much like it stay.
TEST_P(AFolderWithATinyNameLimit, TakesTheFileUnderATemporaryNameOfNoneOfItAndSweepsSuchLeftovers) {
  const auto& [row, limit, name] = GetParam();
  serve(chunks_for("photos", {{name, "in a small folder"}}), sender_key);
  const auto destination = save_dir() / "photos";
  testing::write_file(destination / ".fedcba9876543210.quillfen-part", "left by a killed receive");
  const std::vector<std::filesystem::path> kept = {
      "..fedcba9876543210.quillfen-part",  // a byte before the tag that the writer keeps of no name here
      "x.fedcba9876543210.quillfen-part",
      ".FEDCBA9876543210.quillfen-part",  // not a tag this client draws
      ".fedcba987654321.quillfen-part",
      "fedcba9876543210.quillfen-part",
  };
  for (const auto& file : kept) testing::write_file(destination / file, "the user's");
  std::vector<std::filesystem::path> written;
  const auto received = receive_tagged(
      [&](CheckedStep step) {
        if (step == CheckedStep::RenamePart) written = tree(destination);
      },
      limit);
  ASSERT_TRUE(received) << received.error();
  EXPECT_TRUE(std::ranges::find(written, std::filesystem::path(".0123456789abcdef.quillfen-part")) != written.end())
      << "no temporary name of the tag alone among " << ::testing::PrintToString(written);
  auto expected = kept;
  expected.emplace_back(name);
  std::ranges::sort(expected);
  EXPECT_EQ(tree(destination), expected);
  EXPECT_EQ(testing::read_file(destination / name), "in a small folder");
  for (const auto& file : kept) EXPECT_EQ(testing::read_file(destination / file), "the user's");
}

INSTANTIATE_TEST_SUITE_P(Receive, AFolderWithATinyNameLimit,
                         ::testing::Values(TinyNameLimit{"Bytes31", 31, "a.bin"},
                                           TinyNameLimit{"Bytes32TwoByteCharacter", 32, "ü.bin"},
                                           TinyNameLimit{"Bytes33ThreeByteCharacter", 33, "长.bin"},
                                           TinyNameLimit{"Bytes34FourByteCharacter", 34, "\U0001F600.bin"}),
                         [](const auto& info) { return std::string(info.param.row); });

// What killed receives left for the files this manifest names goes; the user's own files stay, whatever
// their names, and so does anything in a folder the manifest does not name.
TEST_F(Transfer, AReceiveRemovesOnlyThePartFilesOfThePathsItNames) {
  const auto folder = devices.base() / "outbox" / "d";
  testing::write_file(folder / "new.txt", "new");
  ASSERT_TRUE(send(folder));
  serve(chunks, sender_key);
  const auto destination = save_dir() / "d";
  const std::vector<std::filesystem::path> kept = {
      "draft.quillfen-part",
      "holiday.jpg.0123456789abcdef.quillfen-part",  // a name the manifest does not write
      "new.txt.quillfen-part",                       // no tag
      "new.txt.0123456789ABCDEF.quillfen-part",      // not a tag this client draws
      "new.txt.0123456789abcde.quillfen-part",
      "old/new.txt.0123456789abcdef.quillfen-part",  // in a folder the manifest does not name
  };
  for (const auto& name : kept) testing::write_file(destination / name, "the user's " + name.string());
  testing::write_file(destination / "new.txt.0123456789abcdef.quillfen-part", "left by a killed receive");
  testing::write_file(destination / "new.txt.fedcba9876543210.quillfen-part", "left by another");
  std::filesystem::create_directory_symlink(devices.base(), destination / "new.txt.1111111111111111.quillfen-part");
  const auto received = receive();
  ASSERT_TRUE(received) << received.error();
  auto expected = kept;
  expected.insert(expected.end(), {"new.txt", "new.txt.1111111111111111.quillfen-part", "old"});
  std::ranges::sort(expected);
  EXPECT_EQ(tree(destination), expected);
  for (const auto& name : kept) EXPECT_EQ(testing::read_file(destination / name), "the user's " + name.string());
  EXPECT_EQ(testing::read_file(destination / "new.txt"), "new");
}

// Two tasks that carry the same folder into one save folder at the same time: the second must neither take
// the first one's files nor hand it its own bytes.
TEST_F(Transfer, TwoReceivesIntoOneFolderNeverMixTheirFiles) {
  const std::string a_bytes(kChunkBytes + kChunkBytes / 2, 'A'), b_bytes(kChunkBytes + kChunkBytes / 2, 'B');
  const auto a_chunks = chunks_for("photos", {{"x.bin", a_bytes}});
  const auto b_chunks = chunks_for("photos", {{"x.bin", b_bytes}});
  serve(a_chunks, sender_key, "A");
  serve(b_chunks, sender_key, "B");
  devices.cloud.script("GET", chunk_path("A", 2), {{.status = 200, .body = a_chunks[2], .content_type = "application/octet-stream",
                                                    .held = true}});
  devices.cloud.script("GET", chunk_path("B", 2), {{.status = 404, .body = R"({"detail":"任务已取消"})"}});
  devices.as("receiver");
  testing::HeldCalls calls(devices.cloud);
  auto a = calls.start([&] {
    return run_receive(kSampleHardwareId, {"A", save_dir(), std::chrono::milliseconds(0)}, [](const TransferProgress&) {});
  });
  // B runs while A waits for its last chunk, with the first MiB of x.bin written.
  ASSERT_TRUE(eventually([&] { return !devices.cloud.requests_to("GET", chunk_path("A", 2)).empty() || ended(a); }))
      << "A neither asked for chunk 2 nor ended";
  ASSERT_FALSE(ended(a)) << "A ended before it asked for chunk 2: " << (a.get() ? "received" : a.get().error());
  const auto b_outcome =
      run_receive(kSampleHardwareId, {"B", save_dir(), std::chrono::milliseconds(0)}, [](const TransferProgress&) {});
  devices.cloud.release_held();
  const auto a_outcome = a.get();
  ASSERT_TRUE(a_outcome) << a_outcome.error();
  const auto x = testing::read_file(save_dir() / "photos" / "x.bin");
  EXPECT_EQ(x.size(), a_bytes.size());
  EXPECT_TRUE(x == a_bytes) << "x.bin holds " << std::ranges::count(x, 'B') << " bytes of B";
  ASSERT_FALSE(b_outcome);
  EXPECT_EQ(b_outcome.error(), "另一个接收任务正在写入 " + (save_dir() / "photos").string() + "，请等它完成或选择其他保存目录");
  EXPECT_TRUE(devices.cloud.requests_to("GET", chunk_path("B", 1)).empty());
  EXPECT_EQ(tree(save_dir() / "photos"), (std::vector<std::filesystem::path>{"x.bin"}));
}

// A peer that does not sort its paths may name a file after another one's temporary name.
TEST_F(Transfer, AFileNamedLikeATemporaryOneIsReceivedWhole) {
  serve(chunks_for("u", {{"a.quillfen-part", "named like a temporary file"}, {"a", "the plain name"}}), sender_key);
  const auto received = receive();
  ASSERT_TRUE(received) << received.error();
  EXPECT_EQ(tree(*received), (std::vector<std::filesystem::path>{"a", "a.quillfen-part"}));
  EXPECT_EQ(testing::read_file(*received / "a.quillfen-part"), "named like a temporary file");
  EXPECT_EQ(testing::read_file(*received / "a"), "the plain name");
}

TEST_F(Transfer, SomethingPlantedAtATemporaryNameFailsTheReceiveWithItsPathAndReason) {
  serve(chunks_for("p", {{"x.txt", "received"}}), sender_key);
  const auto outside = devices.base() / "outside";
  testing::write_file(outside / "target", "outside the destination");
  const auto part = save_dir() / "p" / "x.txt.0123456789abcdef.quillfen-part";
  const auto receive = [&] {
    devices.as("receiver");
    return run_receive(kSampleHardwareId, {"t-1", save_dir(), std::chrono::milliseconds(0), "0123456789abcdef"},
                       [](const TransferProgress&) {});
  };
  std::filesystem::create_directories(part.parent_path());
  std::filesystem::create_symlink(outside / "target", part);
  EXPECT_EQ(receive().error(), "临时文件位置 " + part.string() + " 是链接，已拒绝写入");
  EXPECT_EQ(testing::read_file(outside / "target"), "outside the destination");
  EXPECT_EQ(tree(outside), (std::vector<std::filesystem::path>{"target"}));
  std::filesystem::remove(part);
  std::filesystem::create_directories(part / "inner");
  EXPECT_EQ(receive().error(), "临时文件位置 " + part.string() + " 是目录，已拒绝写入");
  EXPECT_EQ(tree(save_dir() / "p"), (std::vector<std::filesystem::path>{part.filename(), part.filename() / "inner"}));
}

// What someone puts at a receive's temporary name while the receive still writes there, after taking
// away the file the receive writes through: `plant` makes it, `untouched` says that it stayed as it was.
struct Planted {
  const char* name;
  std::function<void(const std::filesystem::path& part, const std::filesystem::path& outside)> plant;
  std::function<void(const std::filesystem::path& part, const std::filesystem::path& outside)> untouched;
};

void PrintTo(const Planted& planted, std::ostream* out) { *out << planted.name; }

class PlantedAtThePartName : public Transfer, public ::testing::WithParamInterface<Planted> {};

// The receive writes through its own handle; the name it then gives the file must still be that file.
TEST_P(PlantedAtThePartName, FailsTheReceiveNamingThePathAndLeavesThePlantedThingAsItIs) {
  const std::string bytes(kChunkBytes + kChunkBytes / 2, 'r');
  const auto sealed = chunks_for("photos", {{"x.bin", bytes}});
  serve(sealed, sender_key);
  const auto outside = devices.base() / "outside";
  testing::write_file(outside / "target", "outside the destination");
  const auto part = save_dir() / "photos" / "x.bin.0123456789abcdef.quillfen-part";
  const auto received = receive_with_chunk_2_held(sealed, [&] {
    ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(part)));
    std::filesystem::remove(part);
    GetParam().plant(part, outside);
  });
  ASSERT_FALSE(received) << "received into " << received->string();
  EXPECT_NE(received.error().find(part.string()), std::string::npos) << received.error();
  EXPECT_TRUE(received.error().starts_with("临时文件位置 " + part.string())) << received.error();
  GetParam().untouched(part, outside);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(save_dir() / "photos" / "x.bin")));
  EXPECT_EQ(testing::read_file(outside / "target"), "outside the destination");
  EXPECT_EQ(tree(outside), (std::vector<std::filesystem::path>{"target"}));
}

INSTANTIATE_TEST_SUITE_P(
    Receive, PlantedAtThePartName,
    ::testing::Values(
        Planted{"AFolderWithTheUsersFile",
                [](const auto& part, const auto&) { testing::write_file(part / "mine.txt", "the user's"); },
                [](const auto& part, const auto&) {
                  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(part)));
                  EXPECT_EQ(tree(part), (std::vector<std::filesystem::path>{"mine.txt"}));
                  EXPECT_EQ(testing::read_file(part / "mine.txt"), "the user's");
                }},
        Planted{"ALinkOutOfTheDestination",
                [](const auto& part, const auto& outside) { std::filesystem::create_symlink(outside / "target", part); },
                [](const auto& part, const auto& outside) {
                  ASSERT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(part)));
                  EXPECT_EQ(std::filesystem::read_symlink(part), outside / "target");
                }},
        Planted{"AnotherFileOfTheUsers",
                [](const auto& part, const auto&) { testing::write_file(part, "the user's own"); },
                [](const auto& part, const auto&) {
                  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(part)));
                  EXPECT_EQ(testing::read_file(part), "the user's own");
                }}),
    [](const auto& info) { return std::string(info.param.name); });

class AFolderBecameALink : public Transfer, public ::testing::WithParamInterface<std::string> {};

// A folder of the receive (the destination, or one in it) moved away and a link to it put in its place: the
// temporary name still reaches the file written, through the link, and the receive changes nothing there.
TEST_P(AFolderBecameALink, AndTheReceiveChangesNothingOutsideTheDestination) {
  const std::string bytes(kChunkBytes + kChunkBytes / 2, 'r');
  const auto sealed = chunks_for("photos", {{"sub/x.bin", bytes}});
  serve(sealed, sender_key);
  const auto outside = devices.base() / "outside";
  std::filesystem::create_directories(outside);
  const std::string moved = GetParam();
  const auto received = receive_with_chunk_2_held(sealed, [&] {
    std::filesystem::rename(save_dir() / moved, outside / "moved");
    std::filesystem::create_directory_symlink(outside / "moved", save_dir() / moved);
  });
  ASSERT_FALSE(received) << "received into " << received->string();
  EXPECT_EQ(received.error(), "目标位置 " + (save_dir() / moved).string() + " 已被换成链接，已拒绝接收");
  const std::filesystem::path part = "x.bin.0123456789abcdef.quillfen-part";
  const auto left = moved == "photos" ? std::vector<std::filesystem::path>{"moved", "moved/sub", "moved/sub" / part}
                                      : std::vector<std::filesystem::path>{"moved", "moved" / part};
  EXPECT_EQ(tree(outside), left);
  EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(save_dir() / moved)));
}

INSTANTIATE_TEST_SUITE_P(Receive, AFolderBecameALink, ::testing::Values("photos", "photos/sub"),
                         [](const auto& info) { return info.param == "photos" ? "TheDestination" : "AFolderInIt"; });

// A folder of the receive swapped for a link to a folder outside: `moved` is moved away and the link put at
// its name while the receive is in the middle of x.bin, or between x.bin and y.bin.
struct SwappedFolder {
  std::string moved;
  bool between_files;
};

void PrintTo(const SwappedFolder& swap, std::ostream* out) {
  *out << swap.moved << (swap.between_files ? " between files" : " during a file");
}

class AFolderSwappedForALink : public Transfer, public ::testing::WithParamInterface<SwappedFolder> {};

TEST_P(AFolderSwappedForALink, FailsTheReceiveAndNothingAppearsOutside) {
  const auto [moved, between_files] = GetParam();
  const std::string x(between_files ? kChunkBytes : kChunkBytes + kChunkBytes / 2, 'x');
  const std::string y(kChunkBytes / 2, 'y');
  const auto sealed = chunks_for("photos", {{"sub/x.bin", x}, {"sub/y.bin", y}});
  serve(sealed, sender_key);
  const auto outside = devices.base() / "outside";
  const auto moved_away = devices.base() / "moved-away";
  std::filesystem::create_directories(outside);
  std::optional<FolderWatch> watch;
  const auto received = receive_with_chunk_2_held(sealed, [&] {
    std::filesystem::rename(save_dir() / moved, moved_away);
    std::filesystem::create_directory_symlink(outside, save_dir() / moved);
    watch.emplace(outside);
  });
  ASSERT_FALSE(received) << "received into " << received->string();
  EXPECT_EQ(received.error(), "目标位置 " + (save_dir() / moved).string() + " 已被换成链接，已拒绝接收");
  EXPECT_EQ(watch->touched(), std::vector<std::string>{});
  EXPECT_EQ(tree(outside), std::vector<std::filesystem::path>{});
  ASSERT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(save_dir() / moved)));
  EXPECT_EQ(std::filesystem::read_symlink(save_dir() / moved), outside);
  // What the receive wrote stays in the folder it opened: x.bin, verified, or what it had of it.
  const std::filesystem::path written = between_files ? "x.bin" : "x.bin.0123456789abcdef.quillfen-part";
  const auto left = moved == "photos" ? std::vector<std::filesystem::path>{"sub", "sub" / written}
                                      : std::vector<std::filesystem::path>{written};
  EXPECT_EQ(tree(moved_away), left);
}

INSTANTIATE_TEST_SUITE_P(Receive, AFolderSwappedForALink,
                         ::testing::Values(SwappedFolder{"photos", false}, SwappedFolder{"photos", true},
                                           SwappedFolder{"photos/sub", false}, SwappedFolder{"photos/sub", true}),
                         [](const auto& info) {
                           return std::string(info.param.moved == "photos" ? "TheDestination" : "AFolderInIt") +
                                  (info.param.between_files ? "BetweenFiles" : "DuringAFile");
                         });

// The destination swapped for a link to a folder outside just after the writer checked that it still stands at
// its path, and before the step it checked it for: `planted`, a file at the temporary name outside, is what a
// step by path would take for its own. The step happens in the folder the writer opened, and what it did
// stays there (`left`); nothing at all happens outside.
struct SwapAfterCheck {
  const char* row;
  CheckedStep step;
  bool planted;
  std::vector<std::filesystem::path> left;
};

void PrintTo(const SwapAfterCheck& swap, std::ostream* out) { *out << swap.row; }

class ASwapAfterTheCheck : public Transfer, public ::testing::WithParamInterface<SwapAfterCheck> {};

TEST_P(ASwapAfterTheCheck, LeavesEverythingOutsideAsItWas) {
  const auto& [row, step, planted, left] = GetParam();
  serve(chunks_for("photos", {{"x.bin", std::string(kChunkBytes + kChunkBytes / 2, 'x')}, {"y.bin", "y"}}),
        sender_key);
  // The clean-up follows a failure in the middle of x.bin.
  if (step == CheckedStep::RemovePart) {
    devices.cloud.script("GET", chunk_path("t-1", 2), {{.status = 404, .body = R"({"detail":"任务已取消"})"}});
  }
  const auto outside = devices.base() / "outside";
  const auto moved_away = devices.base() / "moved-away";
  const std::filesystem::path part = "x.bin.0123456789abcdef.quillfen-part";
  std::filesystem::create_directories(outside);
  if (planted) testing::write_file(outside / part, "outside's own");
  const auto before = tree(outside);
  std::optional<FolderWatch> watch;
  const auto received = receive_tagged([&](CheckedStep taken) {
    if (taken != step || watch) return;
    std::filesystem::rename(save_dir() / "photos", moved_away);
    std::filesystem::create_directory_symlink(outside, save_dir() / "photos");
    watch.emplace(outside);
  });
  ASSERT_TRUE(watch) << "the step was never taken";
  ASSERT_FALSE(received) << "received into " << received->string();
  EXPECT_EQ(received.error(), step == CheckedStep::RemovePart
                                  ? "块 2 下载被拒: 任务已取消（404 Not Found）"
                                  : "目标位置 " + (save_dir() / "photos").string() + " 已被换成链接，已拒绝接收");
  EXPECT_EQ(watch->touched(), std::vector<std::string>{});
  EXPECT_EQ(tree(outside), before);
  if (planted) {
    EXPECT_EQ(testing::read_file(outside / part), "outside's own");
  }
  EXPECT_EQ(tree(moved_away), left);
}

INSTANTIATE_TEST_SUITE_P(
    Receive, ASwapAfterTheCheck,
    ::testing::Values(SwapAfterCheck{"CreatingThePartFile", CheckedStep::CreatePart, false,
                                     {"x.bin.0123456789abcdef.quillfen-part"}},
                      SwapAfterCheck{"RenamingIt", CheckedStep::RenamePart, true, {"x.bin"}},
                      SwapAfterCheck{"RemovingIt", CheckedStep::RemovePart, true, {}}),
    [](const auto& info) { return std::string(info.param.row); });

// The destination moved away and another folder made at its name while the receive writes into it: the
// receive fails, and nothing goes into the new folder.
TEST_F(Transfer, AFolderSwappedForAnotherFolderFailsTheReceiveAndTheNewFolderStaysEmpty) {
  const auto sealed = chunks_for("photos", {{"x.bin", std::string(kChunkBytes + kChunkBytes / 2, 'x')}, {"y.bin", "y"}});
  serve(sealed, sender_key);
  const auto moved_away = devices.base() / "moved-away";
  const auto received = receive_with_chunk_2_held(sealed, [&] {
    std::filesystem::rename(save_dir() / "photos", moved_away);
    std::filesystem::create_directory(save_dir() / "photos");
  });
  ASSERT_FALSE(received) << "received into " << received->string();
  EXPECT_EQ(received.error(), "目标位置 " + (save_dir() / "photos").string() + " 已被换成其他目录，已拒绝接收");
  EXPECT_EQ(tree(save_dir() / "photos"), std::vector<std::filesystem::path>{});
  EXPECT_EQ(tree(moved_away), std::vector<std::filesystem::path>{"x.bin.0123456789abcdef.quillfen-part"});
}

constexpr std::size_t kSlowLine = 256 * 1024;  // bytes per second
constexpr std::size_t kSlowChunkZero = 4 * 1024 * 1024 + 256 * 1024;  // 17 s on that line

TEST_F(Transfer, ALargeManifestChunkGoesUpOnASlowLine) {
  testing::SlowUploads line(kSlowLine);
  testing::ScopedCloudHost host{line.base_url(), [] { return testing::TwoDevices::kNow; }};
  devices.as("sender");
  std::string sealed(kSlowChunkZero, 's');
  const auto sent = upload_chunk(kSampleHardwareId, "slow", 0, sealed);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(line.received(), kSlowChunkZero);
}

TEST_F(Transfer, ALargeManifestChunkComesDownOnASlowLine) {
  const auto folder = devices.base() / "outbox" / "slow";
  testing::write_file(folder / "a.txt", "abc");
  ASSERT_TRUE(send(folder));
  serve(chunks, sender_key);
  const auto chunk_zero = padded_chunk_zero(kSlowChunkZero);
  std::vector<testing::StreamPiece> pieces;
  for (std::size_t at = 0; at < chunk_zero.size(); at += 16 * 1024) {
    pieces.push_back({.pause = std::chrono::milliseconds(16 * 1024 * 1000 / kSlowLine), .bytes = chunk_zero.substr(at, 16 * 1024)});
  }
  devices.cloud.script("GET", chunk_path("t-1", 0), {{.content_type = "application/octet-stream", .stream = pieces}});
  const auto received = receive();
  ASSERT_TRUE(received) << received.error();
  EXPECT_EQ(testing::read_file(*received / "a.txt"), "abc");
}

TEST_F(Transfer, CreatingATaskRefusesAFolderWhoseManifestChunkWouldPassTheLimit) {
  devices.as("sender");
  const auto folder = devices.base() / "outbox" / "many";
  const auto names = fill_manifest(folder, kSmallManifestChunk + 1);
  devices.cloud.script("POST", "/api/v1/me/linkage/transfers", {{.status = 200, .body = R"({"id":"t-new"})"}});
  const auto created = create_transfer(kSampleHardwareId, "dev-receiver", folder.string(), kSmallManifestChunk);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), send(folder, "t-1", kSmallManifestChunk).error());
  EXPECT_EQ(created.error(), fmt::format("目录文件过多（共 {} 个），文件清单超过 64MB（V1 上限）", names.size()));
  EXPECT_TRUE(devices.cloud.requests_to("POST", "/api/v1/me/linkage/transfers").empty());

  // At the limit the task is asked for.
  const auto& longest = names.front();
  std::filesystem::rename(folder / longest, folder / longest.substr(0, longest.size() - 1));
  devices.as("sender");
  const auto at_limit = create_transfer(kSampleHardwareId, "dev-receiver", folder.string(), kSmallManifestChunk);
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ((*at_limit)["id"], "t-new");
}

// A line that stops moving fails the chunk's request soon after, with the time shortened here.
TEST_F(Transfer, AStalledManifestChunkFailsSoonAfterNothingMoves) {
  constexpr auto kStall = std::chrono::milliseconds(1000);
  // Only a ceiling: far above the stall limit, and far below the five minutes the stream then keeps silent.
  constexpr auto kFarAboveTheStall = std::chrono::seconds(90);
  const auto elapsed_for = [](const auto& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::steady_clock::now() - start;
  };
  {
    testing::SlowUploads line(kSlowLine, 256 * 1024);
    testing::ScopedCloudHost host{line.base_url(), [] { return testing::TwoDevices::kNow; }};
    devices.as("sender");
    std::string sealed(kSlowChunkZero, 's');
    std::expected<void, std::string> sent;
    const auto took = elapsed_for([&] { sent = upload_chunk(kSampleHardwareId, "stalled", 0, sealed, kStall); });
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "nothing moved for more than 1000 ms");
    EXPECT_LT(took, kFarAboveTheStall);
  }

  const auto folder = devices.base() / "outbox" / "stalled";
  testing::write_file(folder / "a.txt", "abc");
  ASSERT_TRUE(send(folder));
  serve(chunks, sender_key);
  devices.cloud.script("GET", chunk_path("t-1", 0),
                       {{.content_type = "application/octet-stream",
                         .stream = {{.bytes = std::string(64 * 1024, 'z')}, {.pause = std::chrono::minutes(5), .bytes = "z"}}}});
  devices.as("receiver");
  std::expected<std::filesystem::path, std::string> received;
  const auto took = elapsed_for([&] {
    ReceiveRequest request{"t-1", save_dir(), std::chrono::milliseconds(0)};
    request.stall_limit = kStall;
    received = run_receive(kSampleHardwareId, request, [](const TransferProgress&) {});
  });
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error(), "nothing moved for more than 1000 ms");
  EXPECT_LT(took, kFarAboveTheStall);
}

}  // namespace
}  // namespace quillfen::linkage

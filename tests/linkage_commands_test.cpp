#include "linkage/commands.h"

#include <thread>

#include <gtest/gtest.h>

#include "linkage/crypto.h"
#include "linkage/keypair.h"
#include "linkage/transfers.h"
#include "self_service.h"
#include "support/comes_true.h"
#include "support/cloud_login.h"
#include "support/files.h"
#include "support/invoke_command.h"
#include "support/recording_port.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"

namespace quillfen::linkage {
namespace {

using Json = cloud::Json;
using namespace std::chrono_literals;

class LinkageCommands : public ::testing::Test {
 protected:
  // A fixed clock, shared with ScopedCloudHost below, so the 30-day login stays valid whatever the
  // real time is.
  static constexpr std::int64_t kNow = 1'800'000'000;

  LinkageCommands() {
    auto login = testing::sample_login(kNow, kNow + 30 * 86400);
    // The login's hardware id is set to this machine's, so it belongs to the current device.
    login.hardware_id = self_service::current_hardware_id();
    EXPECT_TRUE(testing::store_login(login));
  }

  // Returns the whole reply, with "ok" and "value"; error_of returns only the error text.
  Json command(const std::string& name, Json args = Json::object()) {
    return testing::invoke_command(name, std::move(args), app);
  }
  std::string error_of(const std::string& name, Json args = Json::object()) {
    return testing::command_error(name, std::move(args), app);
  }

  testing::TempDataFolder data;
  testing::StandInCloud cloud;
  // Members start in declaration order, so cloud exists before host reads its base_url, and port
  // exists before app takes it.
  testing::ScopedCloudHost host{cloud.base_url(), [] { return kNow; }};
  std::shared_ptr<testing::RecordingPort> port = std::make_shared<testing::RecordingPort>();
  shell::AppHandle app{port};
};

TEST_F(LinkageCommands, StatusAndEnable) {
  // Before enabling, the status is just {"enabled": false}; afterwards it equals the enable
  // command's own answer.
  EXPECT_EQ(command("linkage_status")["value"], (Json{{"enabled", false}}));
  cloud.script("POST", std::string(kRegisterPubkeyPath), {{.status = 200}});
  const Json enabled = command("linkage_enable")["value"];
  EXPECT_EQ(enabled["enabled"], true);
  EXPECT_EQ(command("linkage_status")["value"], enabled);
  EXPECT_EQ(cloud.requests_to("POST", std::string(kRegisterPubkeyPath)).at(0).header("Authorization"),
            std::string("Bearer ") + testing::kSampleDeviceToken);
}

TEST_F(LinkageCommands, SendAndReceiveCheckTheirInputBeforeAThreadStarts) {
  const auto folder = data.base() / "out";
  testing::write_file(folder / "a", "a");
  // A task id of only spaces counts as empty, and a file given as dir is rejected as not a
  // directory.
  EXPECT_EQ(error_of("linkage_send", {{"taskId", "  "}, {"dir", folder.string()}, {"targetPubkey", "k"}}),
            "请填写任务 ID（从 Portal 互传任务详情复制）");
  EXPECT_EQ(error_of("linkage_send", {{"taskId", "t"}, {"dir", (folder / "a").string()}, {"targetPubkey", "k"}}),
            "所选路径不是目录");
  EXPECT_EQ(error_of("linkage_receive", {{"taskId", " "}, {"saveDir", "/x"}}), "任务 ID 为空");
  EXPECT_EQ(error_of("linkage_receive", {{"taskId", "t"}, {"saveDir", "  "}}), "请选择保存目录");

  ASSERT_TRUE(transfer_guard("send:busy"));
  // " busy " is trimmed to "busy" and collides with the held "send:busy" claim.
  EXPECT_EQ(error_of("linkage_send", {{"taskId", " busy "}, {"dir", folder.string()}, {"targetPubkey", "k"}}),
            "该任务已在传输中");
  EXPECT_TRUE(transfer_guard("recv:busy"));  // the other direction is another claim
  release_transfer_guard("send:busy");
  release_transfer_guard("recv:busy");
}

TEST_F(LinkageCommands, AStartedReceiveReportsItsEndAndReleasesItsClaim) {
  app.listen("transfer-progress", 1);
  EXPECT_EQ(command("linkage_receive", {{"taskId", " r-1 "}, {"saveDir", (data.base() / "in").string()}}),
            (Json{{"ok", true}, {"value", nullptr}}));
  // The thread's claim is freed as it ends, after everything it sent.
  ASSERT_TRUE(testing::comes_true([] { return transfer_guard("recv:r-1").has_value(); }));
  release_transfer_guard("recv:r-1");
  const auto events = port->events("transfer-progress");
  ASSERT_EQ(events.size(), 1u);  // no key pair: the thread fails before its first "running"
  // The one event reports zero bytes, status "error" and the kNoKeyPair message.
  EXPECT_EQ(events[0], (Json{{"task_id", "r-1"}, {"direction", "recv"}, {"sent_bytes", 0}, {"total_bytes", 0},
                             {"status", "error"}, {"error", std::string(kNoKeyPair)}}));
}

TEST_F(LinkageCommands, DevicesCarryOurOwnFingerprints) {
  // Thirty-two 0x09 bytes encode to a valid key, so device d1's fingerprints are computed here and
  // replace the cloud's "zzzz".
  const std::string key = base64_encode(std::string(32, '\x09'));
  cloud.script("GET", "/api/v1/me/devices",
               {{.body = Json{{"devices", {{{"device_id", "d1"}, {"linkage_pubkey", key}, {"pubkey_fingerprint", "zzzz"}},
                                           {{"device_id", "d2"}, {"device_name", "书房"}, {"pubkey_fingerprint", "zzzz"}},
                                           {{"device_id", "d3"}, {"linkage_pubkey", "===="}}}}}.dump()},
                {.body = "{}"}});
  const Json devices = command("linkage_list_devices")["value"];
  EXPECT_EQ(devices[0]["pubkey_fingerprint"], linkage_pubkey_fingerprint(key));
  EXPECT_EQ(devices[0]["pubkey_fingerprint_long"], linkage_pubkey_fingerprint_long(key));
  EXPECT_EQ(devices[0]["device_name"], nullptr);
  // d2 has no key, so its cloud fingerprint is replaced by null, and its carrier defaults to "".
  EXPECT_EQ(devices[1]["pubkey_fingerprint"], nullptr);
  EXPECT_EQ(devices[1]["linkage_pubkey"], nullptr);
  EXPECT_EQ(devices[1]["carrier"], "");
  EXPECT_EQ(devices[2]["pubkey_fingerprint"], sha256("====").substr(60));  // not base64: the text's own hash
  // The second scripted answer, "{}", has no devices list, so the next call fails with the
  // parse-error prefix.
  EXPECT_TRUE(error_of("linkage_list_devices").starts_with("设备列表解析失败: ")) << error_of("linkage_list_devices");
}

TEST_F(LinkageCommands, CreatingATransferWalksWithoutReading) {
  const auto folder = data.base() / "照片";
  testing::write_file(folder / "a.jpg", "12345");
  testing::write_file(folder / "sub" / "b.jpg", "678");
  std::filesystem::permissions(folder / "a.jpg", std::filesystem::perms::none);  // listed, never opened here
  cloud.script("POST", "/api/v1/me/linkage/transfers", {{.body = R"({"id":"t-7","extra":[1]})"}});
  EXPECT_EQ(command("linkage_create_transfer", {{"targetDeviceId", "d2"}, {"dir", folder.string()}})["value"],
            (Json{{"id", "t-7"}, {"extra", {1}}}));
  const auto posted = cloud.requests_to("POST", "/api/v1/me/linkage/transfers");
  ASSERT_EQ(posted.size(), 1u);
  // Two files of 5 and 3 bytes give file_count 2 and total_bytes 8. The root label is the folder's
  // name, and the unreadable a.jpg is still counted from the listing.
  EXPECT_EQ(posted[0].body, R"({"file_count":2,"root_label":"照片","source_device_id":"dev-1","target_device_id":"d2","total_bytes":8})");

  testing::write_file(folder / "sub" / "aux.c", "int main;");
  EXPECT_EQ(error_of("linkage_create_transfer", {{"targetDeviceId", "d2"}, {"dir", folder.string()}}),
            "接收方会拒收此名称，请改名后再发送: 非法的文件路径 \"sub/aux.c\": 为设备保留名");
  // The reserved-name check rejects the walk before any request, so the cloud still holds only the
  // first POST.
  EXPECT_EQ(cloud.requests_to("POST", "/api/v1/me/linkage/transfers").size(), 1u);  // the first one only

  std::filesystem::create_directories(data.base() / "hollow" / "inner");
  // A folder holding only an empty subfolder has no files to send.
  EXPECT_EQ(error_of("linkage_create_transfer", {{"targetDeviceId", "d2"}, {"dir", (data.base() / "hollow").string()}}),
            "目录里没有可传文件");
  EXPECT_EQ(error_of("linkage_create_transfer", {{"targetDeviceId", "d2"}, {"dir", (folder / "sub" / "b.jpg").string()}}),
            "所选路径不是目录");
}

TEST_F(LinkageCommands, TransferActionsAndTheirFailures) {
  cloud.script("POST", "/api/v1/me/linkage/transfers/a/b/accept", {{.status = 200}});
  cloud.script("POST", "/api/v1/me/linkage/transfers/t-1/reject", {{.status = 404, .body = R"({"detail":"没有这个任务"})"}});
  EXPECT_EQ(command("linkage_accept", {{"taskId", "a/b"}}), (Json{{"ok", true}, {"value", nullptr}}));
  // "a/b" is sent as one path segment, a%2Fb, while the script matches it by its plain form.
  EXPECT_EQ(cloud.requests_to("POST", "/api/v1/me/linkage/transfers/a/b/accept").at(0).target,
            "/api/v1/me/linkage/transfers/a%2Fb/accept");
  // The cloud's detail text is followed by the status in full-width parentheses.
  EXPECT_EQ(error_of("linkage_reject", {{"taskId", "t-1"}}), "没有这个任务（404 Not Found）");
  EXPECT_EQ(cloud.requests_to("POST", "/api/v1/me/linkage/transfers/t-1/reject").size(), 1u);
  EXPECT_EQ(error_of("linkage_abort", {{"taskId", "t-1"}}), "no scripted answer（404 Not Found）");
}

TEST_F(LinkageCommands, SettingsUseTheDeviceTokenForThisDeviceAndTheAccountTokenForAnother) {
  cloud.script("GET", "/api/home/device/linkage-settings", {{.body = R"({"location":true})"}});
  cloud.script("PUT", "/api/home/device/linkage-settings", {{.body = R"({"ring":true})"}});
  EXPECT_EQ(command("get_linkage_settings", {{"deviceId", nullptr}})["value"], (Json{{"location", true}}));
  EXPECT_EQ(command("put_linkage_settings", {{"ring", true}})["value"], (Json{{"ring", true}}));
  // The one scripted PUT answer serves both calls. deviceId is taken out of the body and sent as
  // the device_id query.
  EXPECT_EQ(command("put_linkage_settings", {{"deviceId", "d 2"}, {"ring", false}, {"transfer", true}})["value"],
            (Json{{"ring", true}}));
  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + testing::kSampleDeviceToken);
  EXPECT_EQ(requests[1].body, R"({"ring":true})");
  EXPECT_EQ(requests[1].header("Authorization"), std::string("Bearer ") + testing::kSampleDeviceToken);
  // Only the call naming another device carries a query and the account token; the calls with a
  // null or absent deviceId use the device token.
  EXPECT_EQ(requests[2].target, "/api/home/device/linkage-settings?device_id=d%202");
  EXPECT_EQ(requests[2].body, R"({"ring":false,"transfer":true})");
  EXPECT_EQ(requests[2].header("Authorization"), std::string("Bearer ") + testing::kSampleAccountToken);
}

}  // namespace
}  // namespace quillfen::linkage

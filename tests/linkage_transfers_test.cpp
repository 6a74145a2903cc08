#include "linkage/transfers.h"

#include <gtest/gtest.h>

#include "support/cloud_login.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"

namespace quillfen::linkage {
namespace {

using Json = cloud::Json;

class PendingSends : public ::testing::Test {
 protected:
  // This runs after the members are built, so the temp data folder and host override already exist
  // when the login is stored. The login lasts 30 * 86400 = 2,592,000 seconds past `kNow`, so it is
  // valid at the frozen clock.
  PendingSends() { EXPECT_TRUE(testing::store_login(testing::sample_login(kNow, kNow + 30 * 86400))); }

  std::expected<std::vector<PendingSendTask>, std::string> fetch(int status, const std::string& body) {
    cloud.script("GET", std::string(kPendingSendPath), {{.status = status, .body = body}});
    return fetch_pending_sends(testing::kSampleHardwareId);
  }

  static constexpr std::int64_t kNow = 1'800'000'000;
  testing::TempDataFolder data;
  testing::StandInCloud cloud;
  // The clock lambda pins "now" to `kNow`, which keeps the stored login unexpired.
  testing::ScopedCloudHost host{cloud.base_url(), [] { return kNow; }};
};

// The tasks must come back in the order the service sent them (t2 before t1). An unknown key
// ("extra") is ignored and a non-ASCII label is accepted. A missing `target_pubkey` becomes
// `nullopt` and is written back as JSON null. The fetch must make exactly one request, carrying
// the sample device token as a Bearer header.
TEST_F(PendingSends, ReadsTheTasksInTheServicesOrder) {
  const auto tasks = fetch(200, R"({"tasks":[
      {"task_id":"t2","root_label":"照片","file_count":3,"total_bytes":40,"status":"approved","target_device_id":"d",
       "target_pubkey":"AAAA","extra":1},
      {"task_id":"t1","root_label":"r","file_count":0,"total_bytes":0,"status":"x","target_device_id":"e"}]})");
  ASSERT_TRUE(tasks) << tasks.error();
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[0].task_id, "t2");
  EXPECT_EQ((*tasks)[0].target_pubkey, "AAAA");
  EXPECT_EQ((*tasks)[1].target_pubkey, std::nullopt);
  EXPECT_EQ(pending_sends_to_json({(*tasks)[1]}),
            R"([{"task_id":"t1","root_label":"r","file_count":0,"total_bytes":0,"status":"x","target_device_id":"e",)"
            R"("target_pubkey":null}])");

  const auto seen = cloud.requests_to("GET", std::string(kPendingSendPath));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + testing::kSampleDeviceToken);
}

// An empty object, an empty list and a non-object body all yield zero tasks. A null or object
// `tasks`, a negative or fractional `file_count`, a non-JSON body and a 503 each fail, and only
// the error's prefix is checked.
TEST_F(PendingSends, AnswersAndTheirOutcomes) {
  const struct {
    int status;
    std::string body;
    std::optional<std::size_t> count;  // none: an error starting with `error`
    std::string error;
  } cases[] = {
      {200, "{}", 0, ""},
      {200, R"({"tasks":[]})", 0, ""},
      {200, "[1]", 0, ""},
      {200, R"({"tasks":null})", std::nullopt, "pending-send 解析失败: "},
      {200, R"({"tasks":{}})", std::nullopt, "pending-send 解析失败: "},
      {200,
       R"({"tasks":[{"task_id":"t","root_label":"r","file_count":-1,"total_bytes":0,"status":"s","target_device_id":"d"}]})",
       std::nullopt, "pending-send 解析失败: "},
      {200,
       R"({"tasks":[{"task_id":"t","root_label":"r","file_count":1.5,"total_bytes":0,"status":"s","target_device_id":"d"}]})",
       std::nullopt, "pending-send 解析失败: "},
      {200, "<html>", std::nullopt, "error decoding response body"},
      {503, R"({"detail":"维护中"})", std::nullopt, "维护中（503 Service Unavailable）"},
  };
  for (const auto& c : cases) {
    const auto tasks = fetch(c.status, c.body);
    if (c.count) {
      ASSERT_TRUE(tasks) << c.body << ": " << tasks.error();
      EXPECT_EQ(tasks->size(), *c.count) << c.body;
    } else {
      ASSERT_FALSE(tasks) << c.body;
      EXPECT_TRUE(tasks.error().starts_with(c.error)) << c.body << ": " << tasks.error();
    }
  }
}

// The "error" key is left out entirely when the error is `nullopt` and is present when one is set.
TEST(TransferProgressEvent, CarriesAnErrorKeyOnlyWithAnError) {
  EXPECT_EQ(json::compact(progress_to_json({"t", "send", 5, 9, "running", std::nullopt})),
            R"({"task_id":"t","direction":"send","sent_bytes":5,"total_bytes":9,"status":"running"})");
  EXPECT_EQ(progress_to_json({"t", "recv", 0, 0, "error", "坏了"})["error"], "坏了");
}

// Claims are keyed by the whole string, so "send:g-1" and "recv:g-1" are independent. Releasing a
// key that was never held is harmless, and a released key can be claimed again.
TEST(RunningTransfers, OneClaimPerTaskAndDirection) {
  ASSERT_TRUE(transfer_guard("send:g-1"));
  EXPECT_EQ(transfer_guard("send:g-1").error(), kAlreadyRunning);
  EXPECT_TRUE(transfer_guard("recv:g-1"));
  release_transfer_guard("send:g-1");
  release_transfer_guard("send:never-held");
  EXPECT_TRUE(transfer_guard("send:g-1"));
  release_transfer_guard("send:g-1");
  release_transfer_guard("recv:g-1");
}

// The shared-prefix siblings "/saved/photos2" and "/saved/photo" are accepted, so the check
// compares path components rather than string prefixes. The hold ends with its scope, and the
// final `take` shows the folder becomes free again.
TEST(DestinationHold, RefusesTheSameFolderOneInsideAndOneAroundWhileHeld) {
  const std::filesystem::path held = "/saved/photos";
  {
    // This hold's second argument differs from its path, and the refusals below still report the
    // refused caller's own path.
    const auto hold = DestinationHold::take(held, "saved/photos");
    ASSERT_TRUE(hold);
    for (const std::filesystem::path other : {"/saved/photos", "/saved/photos/2024", "/saved", "/"}) {
      const auto refused = DestinationHold::take(other, other);
      ASSERT_FALSE(refused) << other;
      EXPECT_EQ(refused.error(), "另一个接收任务正在写入 " + other.string() + "，请等它完成或选择其他保存目录");
    }
    for (const std::filesystem::path other : {"/saved/photos2", "/saved/photo", "/other/photos"}) {
      EXPECT_TRUE(DestinationHold::take(other, other)) << other;
    }
  }
  EXPECT_TRUE(DestinationHold::take(held, held));
}

}  // namespace
}  // namespace quillfen::linkage

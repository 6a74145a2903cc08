/*
 * Tests the account request helpers that send GET, POST, DELETE, PUT and PATCH with the stored
 * account token for one hardware id, along with current_device_id, take_list_field and
 * current_hardware_id. A request is sent once and its answer handed back unread unless it is a
 * 401. On a 401 the account token is renewed with the device token, the same request is sent
 * exactly once more, and a second 401 or a failed renewal ends in an error text without clearing
 * the login. Each fixture gets a temporary data folder; the request tests add a scripted cloud, a
 * movable clock and log capture, and the hardware tests use a scripted host.
 */
#include "self_service.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "core/hardware.h"
#include "device_auth.h"
#include "platform/platform.h"
#include "support/files.h"
#include "support/cloud_login.h"
#include "support/log_capture.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"

namespace quillfen::self_service {
namespace {

namespace fs = std::filesystem;
using device_auth::StoredCredentials;
using testing::ScriptedAnswer;

constexpr const char* kHardwareId = testing::kSampleHardwareId;
constexpr const char* kAccountToken = testing::kSampleAccountToken;
// Differs from the sample token, so each assertion can tell which token a request carried.
constexpr const char* kRenewedToken = "account-token-NEW2";
constexpr const char* kDeviceToken = testing::kSampleDeviceToken;
constexpr const char* kRefreshPath = "/api/v1/identity/account/refresh";
// The fixture's clock starts here; the sample login's device token expires 30 days later.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86400;

// Every request test loops over all of these methods.
const std::string kMethods[] = {"GET", "POST", "DELETE", "PUT", "PATCH"};

// Only these methods send the JSON body and its Content-Type; GET and DELETE send neither.
bool carries_body(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

using testing::read_file;
using testing::write_file;

class AccountRequests : public ::testing::Test {
 protected:
  // host_ is declared after cloud and now, so both are constructed when the base URL and clock are
  // taken; the clock reads now through load().
  AccountRequests() : host_(cloud.base_url(), [this] { return now.load(); }) {}

  static StoredCredentials login() { return testing::sample_login(kNow, kNow + 30 * kDay); }
  // ASSERT in a void helper only returns from the helper, so a failed store does not end the
  // calling test.
  void store(const StoredCredentials& credentials) { ASSERT_TRUE(testing::store_login(credentials)); }
  std::optional<StoredCredentials> stored() { return testing::stored_login(); }

  fs::path credentials_file() const { return data.data_folder() / device_auth::kCredentialsFile; }

  // Scripts the refresh route to hand out kRenewedToken for acc-1.
  void script_renewal() {
    cloud.script("POST", kRefreshPath,
                 {{.body = cloud::Json{{"account_id", "acc-1"}, {"account_token", kRenewedToken}}.dump()}});
  }

  // Routes a method name to its request function; the GET and DELETE functions take no body.
  std::expected<cloud::Response, std::string> call(std::string_view method, std::string_view path,
                                                   const cloud::Json& body = cloud::Json::object()) {
    if (method == "GET") return account_get(kHardwareId, path);
    if (method == "DELETE") return account_delete(kHardwareId, path);
    if (method == "POST") return account_post_json(kHardwareId, path, body);
    if (method == "PUT") return account_put_json(kHardwareId, path, body);
    if (method == "PATCH") return account_patch_json(kHardwareId, path, body);
    // An unknown method fails the test and returns an error, so a caller never mistakes it for a
    // response.
    ADD_FAILURE() << "no request function for " << method;
    return std::unexpected(std::string("no such method"));
  }

  // Counts lines holding the exact retry warning for this method and path, at WARN level and under
  // kTarget, so a repeated warning or one at another level is noticed.
  std::size_t warnings_about(std::string_view method, std::string_view path) {
    const std::string text = fmt::format("[self_service] {} {} 401, 尝试刷新 account_token 重试一次", method, path);
    const auto lines = log.lines();
    return std::ranges::count_if(lines, [&](const std::string& line) {
      return line.find(text) != std::string::npos && line.find("WARN") != std::string::npos &&
             line.find(kTarget) != std::string::npos;
    });
  }

  // None of the original, renewed or device tokens may appear in any captured line.
  void expect_no_token_in_logs() {
    for (const auto& line : log.lines()) {
      for (const char* token : {kAccountToken, kRenewedToken, kDeviceToken}) {
        EXPECT_EQ(line.find(token), std::string::npos) << line;
      }
    }
  }

  testing::TempDataFolder data;
  testing::StandInCloud cloud;
  std::atomic<std::int64_t> now{kNow};
  testing::LogCapture log;

 private:
  testing::ScopedCloudHost host_;
};

// Statuses 200, 204, 403, 404 and 500, even with a non-JSON body, come back as a response with
// status and body as received, never as an error, and trigger no renewal or retry.
TEST_F(AccountRequests, AnyAnswerBut401IsHandedBackOnceAndUnread) {
  store(login());
  const std::string path = "/api/v1/me/devices";
  const cloud::Json body = {{"name", "客厅电脑"}, {"tags", {"a", "b"}}, {"ratio", 1.5}};
  const ScriptedAnswer answers[] = {
      {.status = 200, .body = R"({"items":[1,2]})"},
      {.status = 204, .body = ""},
      {.status = 403, .body = R"({"detail":"forbidden"})"},
      {.status = 404, .body = R"({"detail":"设备不存在"})"},
      {.status = 500, .body = "not json at all"},
  };
  for (const auto& method : kMethods) {
    for (const auto& answer : answers) {
      cloud.script(method, path, {answer});
      // Requests to this path pile up over all iterations, so exactly one send is checked against
      // this earlier count.
      const std::size_t before = cloud.requests_to(method, path).size();

      // The query string stays verbatim in the target, while requests are looked up by path alone.
      const auto result = call(method, path + "?page=2&size=10", body);

      const std::string name = method + " " + std::to_string(answer.status);
      ASSERT_TRUE(result) << name << ": " << result.error();
      EXPECT_EQ(result->status, answer.status) << name;
      EXPECT_EQ(result->body, answer.body) << name;
      const auto sent = cloud.requests_to(method, path);
      ASSERT_EQ(sent.size(), before + 1) << name << ": sent once, never retried";
      EXPECT_EQ(sent.back().target, path + "?page=2&size=10") << name;
      EXPECT_EQ(sent.back().header("Authorization"), std::string("Bearer ") + kAccountToken) << name;
      if (carries_body(method)) {
        EXPECT_EQ(sent.back().body, body.dump()) << name;
        EXPECT_EQ(sent.back().header("Content-Type"), "application/json") << name;
      } else {
        EXPECT_EQ(sent.back().body, "") << name;
        EXPECT_EQ(sent.back().header("Content-Type"), "") << name;
      }
    }
  }
  // Across all 25 method and status pairs there is no renewal request and no 401 log line.
  EXPECT_TRUE(cloud.requests_to("POST", kRefreshPath).empty());
  EXPECT_FALSE(log.contains("401"));
}

TEST_F(AccountRequests, A401RenewsTheAccountTokenAndSendsTheSameRequestOnceMore) {
  const std::string path = "/api/v1/me/todos";
  // A nested object with a null member shows the retry resends the identical serialized body.
  const cloud::Json body = {{"name", "客厅电脑"}, {"nested", {{"z", 1}, {"a", nullptr}}}};
  script_renewal();
  for (const auto& method : kMethods) {
    // Each method starts again from the original login, so its first send carries the old token.
    store(login());
    // 401 first and 200 second, so only a retry can reach the success.
    cloud.script(method, path, {{.status = 401, .body = R"({"detail":"token expired"})"}, {.body = R"({"n":1})"}});
    const std::size_t renewals = cloud.requests_to("POST", kRefreshPath).size();

    const auto result = call(method, path, body);

    ASSERT_TRUE(result) << method << ": " << result.error();
    EXPECT_EQ(result->status, 200) << method;
    EXPECT_EQ(result->body, R"({"n":1})") << method;
    // Exactly one retry warning for this method and path.
    EXPECT_EQ(warnings_about(method, path), 1u) << method;
    EXPECT_EQ(cloud.requests_to("POST", kRefreshPath).size(), renewals + 1) << method;
    const auto sent = cloud.requests_to(method, path);
    ASSERT_EQ(sent.size(), 2u) << method;
    EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kAccountToken) << method;
    EXPECT_EQ(sent[1].header("Authorization"), std::string("Bearer ") + kRenewedToken) << method;
    EXPECT_EQ(sent[1].target, sent[0].target) << method;
    EXPECT_EQ(sent[1].body, sent[0].body) << method;
    EXPECT_EQ(sent[1].body, carries_body(method) ? body.dump() : "") << method;
    EXPECT_EQ(sent[1].header("Content-Type"), carries_body(method) ? "application/json" : "") << method;
    // The renewed token is persisted in the stored login, not only used for the retry.
    ASSERT_TRUE(stored()) << method;
    EXPECT_EQ(stored()->account_token, kRenewedToken) << method;
  }
  expect_no_token_in_logs();
}

// After a successful renewal a second 401 ends in an error whose text depends on the method: GET
// has its own wording and the other four share one.
TEST_F(AccountRequests, A401AfterTheRenewalAsksToLogInAgainAndLogsNobodyOut) {
  const std::string path = "/api/v1/billing/overview";
  script_renewal();
  const std::map<std::string, std::string_view> texts = {
      {"GET", "账号凭证已过期或失效，请重新用手机号 + 验证码登录后再查看"},
      {"POST", "账号凭证已过期或失效，请重新用手机号 + 验证码登录后再操作"},
      {"DELETE", "账号凭证已过期或失效，请重新用手机号 + 验证码登录后再操作"},
      {"PUT", "账号凭证已过期或失效，请重新用手机号 + 验证码登录后再操作"},
      {"PATCH", "账号凭证已过期或失效，请重新用手机号 + 验证码登录后再操作"},
  };
  for (const auto& method : kMethods) {
    store(login());
    cloud.script(method, path, {{.status = 401}});

    const auto result = call(method, path);

    ASSERT_FALSE(result) << method;
    EXPECT_EQ(result.error(), texts.at(method)) << method;
    // Two sends in total, the original and the single retry, with no third attempt.
    EXPECT_EQ(cloud.requests_to(method, path).size(), 2u) << method;
    EXPECT_EQ(warnings_about(method, path), 1u) << method;
    // The login stays as the renewal left it: nothing is cleared or rewritten after the second 401.
    ASSERT_TRUE(fs::exists(credentials_file())) << method;
    // Taken before stored() and compared again afterwards, which shows reading the login does not
    // rewrite the file.
    const std::string file_after_call = read_file(credentials_file());
    const auto kept = stored();
    ASSERT_TRUE(kept) << method;
    EXPECT_EQ(kept->account_token, kRenewedToken) << method;
    EXPECT_EQ(kept->device_token, kDeviceToken) << method;
    EXPECT_EQ(kept->device_id, "dev-1") << method;
    // The device token, device id and expiry are still those of the original login.
    EXPECT_EQ(kept->expires_at, kNow + 30 * kDay) << method;
    EXPECT_EQ(read_file(credentials_file()), file_after_call) << method;
  }
  expect_no_token_in_logs();
}

// When the renewal itself is refused, the request ends with an error built around the renewal's
// detail and status, nothing is resent and the old token stays stored.
TEST_F(AccountRequests, AFailedRenewalEndsTheRequestWithTheRenewalsText) {
  const std::string path = "/api/v1/me/devices/dev-1";
  cloud.script("POST", kRefreshPath, {{.status = 403, .body = R"({"detail":"设备已解绑"})"}});
  for (const auto& method : kMethods) {
    store(login());
    // The 200 is scripted but must never be reached.
    cloud.script(method, path, {{.status = 401}, {.status = 200}});

    const auto result = call(method, path);

    ASSERT_FALSE(result) << method;
    // The renewal's detail and status text sit inside the fixed prefix, in nested parentheses.
    EXPECT_EQ(result.error(), "账号凭证已过期且无法自动续期，请重新用手机号 + 验证码登录（设备已解绑（403 Forbidden））")
        << method;
    EXPECT_EQ(cloud.requests_to(method, path).size(), 1u) << method << ": no second send";
    ASSERT_TRUE(stored()) << method;
    EXPECT_EQ(stored()->account_token, kAccountToken) << method;
  }
}

// With no login file, and with a login stored for another hardware id, every method fails with
// kNotLoggedIn and nothing reaches the cloud.
TEST_F(AccountRequests, WithoutALoginForThisHardwareNothingIsSent) {
  for (const bool other_computer : {false, true}) {
    if (other_computer) {
      auto credentials = login();
      credentials.hardware_id = "ffffffffffffffffffffffffffffffff";
      store(credentials);
    }
    for (const auto& method : kMethods) {
      const auto result = call(method, "/api/v1/me/overview");
      ASSERT_FALSE(result) << method;
      EXPECT_EQ(result.error(), device_auth::kNotLoggedIn) << method;
    }
  }
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(AccountRequests, AnExpiredAccountTokenIsRenewedBeforeTheFirstSend) {
  auto credentials = login();
  // An expiry equal to the current time already counts as expired.
  credentials.account_token_expires_at = kNow;
  store(credentials);
  script_renewal();
  cloud.script("GET", "/api/v1/me/overview", {{.body = R"({"devices":3})"}});

  const auto result = account_get(kHardwareId, "/api/v1/me/overview");

  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->body, R"({"devices":3})");
  const auto sent = cloud.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, kRefreshPath);
  // The renewal is authenticated with the device token, and the request that follows with the
  // renewed account token.
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kDeviceToken);
  EXPECT_EQ(sent[1].path, "/api/v1/me/overview");
  EXPECT_EQ(sent[1].header("Authorization"), std::string("Bearer ") + kRenewedToken);
  // No 401 happened, so the retry warning must not appear.
  EXPECT_FALSE(log.contains("尝试刷新 account_token 重试一次"));
}

TEST_F(AccountRequests, ATransportFailureIsANetworkError) {
  store(login());
  std::string gone_url;
  {
    // The inner cloud is destroyed at the end of the block, so its URL points at a port nothing
    // listens on and every send fails in transport.
    testing::StandInCloud gone;
    gone_url = gone.base_url();
  }  // nothing listens on that port any more
  // Replaces the fixture's cloud host for the rest of the test.
  const testing::ScopedCloudHost elsewhere(gone_url, [this] { return now.load(); });
  for (const auto& method : kMethods) {
    const auto result = call(method, "/api/v1/me/overview");
    ASSERT_FALSE(result) << method;
    EXPECT_TRUE(result.error().starts_with("网络错误: ")) << method << ": " << result.error();
    // The error is a network prefix followed by the transport's own message, which must not
    // contain the account token.
    EXPECT_GT(result.error().size(), std::string_view("网络错误: ").size()) << method << ": the transport's own text";
    EXPECT_EQ(result.error().find(kAccountToken), std::string::npos) << result.error();
  }
}

// percent_encode escapes '/', '?', '#', dots, spaces and UTF-8 bytes, so an id can add no path
// segment, query or fragment, and '..' is sent as %2E%2E rather than as a parent step.
TEST_F(AccountRequests, AnIdPutIntoThePathStaysOneSegment) {
  store(login());
  const struct {
    std::string id;
    std::string encoded;
  } cases[] = {
      {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {"..", "%2E%2E"},
      {"客厅 1", "%E5%AE%A2%E5%8E%85%201"},
  };
  for (const auto& c : cases) {
    const std::size_t before = cloud.requests().size();
    const auto result = account_get(kHardwareId, "/api/v1/me/devices/" + cloud::percent_encode(c.id) + "/tasks");
    ASSERT_TRUE(result) << c.id << ": " << result.error();
    const auto sent = cloud.requests();
    ASSERT_EQ(sent.size(), before + 1) << c.id;
    EXPECT_EQ(sent.back().target, "/api/v1/me/devices/" + c.encoded + "/tasks") << c.id;
  }
}

// The stored device id is returned only for this hardware and only while expires_at is strictly
// after now; reading never changes the file or contacts the cloud.
TEST_F(AccountRequests, CurrentDeviceIdWhileTheDeviceTokenHolds) {
  const auto with_expiry = [](std::int64_t expires_at) {
    auto credentials = login();
    credentials.expires_at = expires_at;
    return credentials;
  };
  auto elsewhere = login();
  elsewhere.hardware_id = "ffffffffffffffffffffffffffffffff";
  const struct {
    const char* name;
    std::optional<StoredCredentials> login;
    std::optional<std::string> device_id;
  } cases[] = {
      {"no login", std::nullopt, std::nullopt},
      {"valid for one more second", with_expiry(kNow + 1), "dev-1"},
      {"expires now", with_expiry(kNow), std::nullopt},
      {"expired", with_expiry(kNow - kDay), std::nullopt},
      {"login of another computer", elsewhere, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case starts with no login file; removing one that is absent just returns false.
    fs::remove(credentials_file());
    if (c.login) store(*c.login);
    const std::string before = read_file(credentials_file());
    EXPECT_EQ(current_device_id(kHardwareId), c.device_id) << c.name;
    EXPECT_EQ(read_file(credentials_file()), before) << c.name << ": changes nothing";
  }
  // A corrupt login file is treated like no login rather than an error.
  write_file(credentials_file(), "{not json");
  EXPECT_EQ(current_device_id(kHardwareId), std::nullopt) << "unreadable login";
  EXPECT_TRUE(cloud.requests().empty());
}

// An array is returned as it is; for an object the named member is returned whatever its type,
// null included; a missing member or any non-object gives an empty array.
TEST(TakeListField, TheArrayItselfOrTheMemberElseAnEmptyArray) {
  using cloud::Json;
  const struct {
    const char* name;
    Json value;
    Json expected;
  } cases[] = {
      {"an array", Json::parse(R"([{"id":1},{"id":2}])"), Json::parse(R"([{"id":1},{"id":2}])")},
      {"an empty array", Json::array(), Json::array()},
      {"object with the list", Json::parse(R"({"total":2,"items":[1,2]})"), Json::parse("[1,2]")},
      {"member that is not a list", Json::parse(R"({"items":{"a":1}})"), Json::parse(R"({"a":1})")},
      {"member null", Json::parse(R"({"items":null})"), Json(nullptr)},
      {"no such member", Json::parse(R"({"data":[1]})"), Json::array()},
      {"a text", Json("items"), Json::array()},
      {"null", Json(nullptr), Json::array()},
      {"a number", Json(3), Json::array()},
  };
  for (const auto& c : cases) EXPECT_EQ(take_list_field(c.value, "items"), c.expected) << c.name;
}

// The fake machine answers the board and processor queries with SN-1 and CPU-B.
class CurrentHardwareId : public ::testing::Test {
 protected:
  // Must equal what compute_fingerprint yields for these two values, which the first test checks.
  static constexpr std::string_view kComputedId = "a18420f5bbe2b1519283118c353c9ed7";  // SN-1|CPU-B

  // data is declared before host_, so the temporary folder is in place when fake_host copies the
  // current host.
  CurrentHardwareId() : host_(fake_host()) {}

  static platform::Host fake_host() {
    auto host = platform::host();  // the temporary data folder's
    using Rows = std::expected<std::vector<platform::QueryRow>, std::string>;
    // Only these two exact query texts return rows; any other query fails, so the computed id
    // depends on these values alone.
    host.query = [](std::string_view, std::string_view text) -> Rows {
      if (text == "SELECT SerialNumber FROM Win32_BaseBoard") {
        return std::vector<platform::QueryRow>{{{"SerialNumber", std::string("SN-1")}}};
      }
      if (text == "SELECT ProcessorId FROM Win32_Processor") {
        return std::vector<platform::QueryRow>{{{"ProcessorId", std::string("CPU-B")}}};
      }
      return std::unexpected(std::string("unknown query"));
    };
    // Every registry read fails, so nothing comes from the running machine's registry.
    host.registry_read = [](platform::RegistryRoot, std::string_view,
                            std::string_view) -> std::expected<platform::RegistryValue, std::string> {
      return std::unexpected(std::string("no such registry value"));
    };
    // A fixed system summary and no disk volumes keep the rest of the machine out of the result as
    // well.
    host.system_snapshot = [] { return platform::SystemSnapshot{"Test CPU", 8, 17'179'869'184}; };
    host.disk_volumes = [] { return std::vector<platform::DiskVolume>{}; };
    return host;
  }

  fs::path cache_file() const { return data.data_folder() / hardware::kCacheFileName; }

  testing::TempDataFolder data;

 private:
  platform::ScopedHost host_;
};

// With no cache the id is computed, and current_hardware_id writes no cache file.
TEST_F(CurrentHardwareId, ComputedWhenNothingIsCachedAndNotWritten) {
  EXPECT_EQ(current_hardware_id(), kComputedId);
  EXPECT_EQ(current_hardware_id(), hardware::compute_fingerprint().id);
  EXPECT_FALSE(fs::exists(cache_file()));
}

// A cache that loads wins even when its values differ from the computed ones; a file that does not
// parse or has no id falls back to computing and is left unchanged.
TEST_F(CurrentHardwareId, TheCachedIdWinsAndAnUnreadableCacheIsLeftAlone) {
  hardware::HardwareFingerprint cached{.id = "00112233445566778899aabbccddeeff",
                                       .motherboard_serial = "OLD-BOARD",
                                       .cpu_id = "OLD-CPU",
                                       .collected_at = 1'600'000'000};
  write_file(cache_file(), json::write_pretty(cached));
  EXPECT_EQ(current_hardware_id(), cached.id);

  const struct {
    const char* name;
    std::string text;
  } unreadable[] = {
      {"not JSON", "{\"id\":"},
      {"no id", R"({"motherboard_serial":"x","cpu_id":"y","raw_components":{},"collected_at":1})"},
  };
  for (const auto& c : unreadable) {
    write_file(cache_file(), c.text);
    EXPECT_EQ(current_hardware_id(), kComputedId) << c.name;
    EXPECT_EQ(read_file(cache_file()), c.text) << c.name << ": not replaced";
  }
}

}  // namespace
}  // namespace quillfen::self_service

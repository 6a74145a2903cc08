// To-dos and service requests: the managed PC's requests (device token) and the administrator's side
// (account token), invoked as the bridge invokes them, against the stand-in cloud.
#include "service_requests.h"

#include <gtest/gtest.h>

#include "support/account_commands.h"

namespace quillfen::service_requests {
namespace {

using shell::Json;

class ServiceRequestCommands : public testing::AccountCommandTest {};

const struct Route {
  const char* command;
  Json args;
  const char* method;
  const char* path;
  // The path is what the cloud is scripted on, with the raw id; the target is the request line
  // actually sent. The id "../r 1/客" goes out as "..%2Fr%201%2F%E5%AE%A2": the slash, the space
  // and each UTF-8 byte of the character are escaped while the dots stay. An id "%2F" becomes
  // "%252F", because its percent sign is escaped as well.
  const char* target;
  const char* bearer;
  // No value means the request carries no body and is compared with the empty string.
  // Json::object() means "{}" is sent, as the dismiss routes expect.
  std::optional<Json> body;
  const char* answer;
  // The decoded value the command returns. Both list commands return the bare items array rather
  // than the envelope. Fields the answer leaves out come back as null. The dismiss routes yield
  // null even when the answer is "not JSON at all" or empty, so their answer body is not decoded.
  Json value;
} kRoutes[] = {
    {"get_todos", Json::object(), "GET", "/api/v1/me/todos", "/api/v1/me/todos", testing::kSampleAccountToken,
     std::nullopt, R"({"items":[{"kind":"gate","ref_id":"t-1","severity":"high"}],"counts":{"gate":1},"total":1})",
     Json::parse(R"({"items":[{"kind":"gate","ref_id":"t-1","severity":"high","title":null,"body":null,)"
                 R"("device_name":null,"created_at":null}],"counts":{"gate":1},"total":1})")},
    {"list_manager_service_requests", Json::object(), "GET", "/api/v1/me/service-requests",
     "/api/v1/me/service-requests", testing::kSampleAccountToken, std::nullopt,
     R"({"items":[{"request_id":"r","device_id":"d","service_key":"reinstall","price_text":"￥30"}],"total":1})",
     Json::parse(R"([{"request_id":"r","device_id":"d","device_name":null,"service_key":"reinstall",)"
                 R"("service_name":null,"price_text":"￥30","created_at":null}])")},
    {"dismiss_service_request", {{"requestId", "../r 1/客"}}, "POST", "/api/v1/me/service-requests/../r 1/客/dismiss",
     "/api/v1/me/service-requests/..%2Fr%201%2F%E5%AE%A2/dismiss", testing::kSampleAccountToken, Json::object(),
     "not JSON at all", Json(nullptr)},
    {"dismiss_service_request", {{"requestId", "%2F"}}, "POST", "/api/v1/me/service-requests/%2F/dismiss",
     "/api/v1/me/service-requests/%252F/dismiss", testing::kSampleAccountToken, Json::object(), "", Json(nullptr)},
    {"list_device_service_requests", Json::object(), "GET", "/api/home/device/service-requests",
     "/api/home/device/service-requests", testing::kSampleDeviceToken, std::nullopt,
     R"({"items":[{"request_id":"r","service_key":"k","status":"pending","status_label":"待处理"}]})",
     Json::parse(R"([{"request_id":"r","service_key":"k","service_name":null,"price_text":null,"status":"pending",)"
                 R"("status_label":"待处理","created_at":null}])")},
    {"notify_admin_service", {{"serviceKey", "reinstall"}}, "POST", "/api/home/device/service-requests",
     "/api/home/device/service-requests", testing::kSampleDeviceToken, Json{{"service_key", "reinstall"}},
     R"({"request_id":"r","status":"pending"})",
     Json::parse(R"({"request_id":"r","status":"pending","deduped":false,"message":null})")},
};

// Each route is scripted in turn on the same cloud, so every check compares against the requests
// recorded before this command ran.
TEST_F(ServiceRequestCommands, EachCommandSendsItsRequestWithItsTokenAndBody) {
  for (const auto& route : kRoutes) {
    // Only the body is scripted; the status is left to the scripted answer's default.
    cloud.script(route.method, route.path, {{.body = route.answer}});
    // The cloud keeps the requests of earlier iterations, so the count before the call is what
    // shows that exactly one request was added.
    const std::size_t before = cloud.requests().size();

    EXPECT_EQ(value_of(route.command, route.args), route.value) << route.command;

    const auto sent = cloud.requests();
    // ASSERT rather than EXPECT: with no new request, sent.back() would be the previous command's
    // request and the checks below would compare the wrong one.
    ASSERT_EQ(sent.size(), before + 1) << route.command;
    EXPECT_EQ(sent.back().method, route.method) << route.command;
    EXPECT_EQ(sent.back().target, route.target) << route.command;
    // Commands under /api/v1/me carry the account token, and those under /api/home/device carry
    // the device token.
    EXPECT_EQ(sent.back().header("Authorization"), std::string("Bearer ") + route.bearer) << route.command;
    EXPECT_EQ(sent.back().body, route.body ? route.body->dump() : "") << route.command;
  }
}

// Every route, including the dismiss routes whose body is not decoded on success, turns a 409 into
// the answer's detail followed by the status code and its reason in full-width parentheses.
TEST_F(ServiceRequestCommands, AnAnswerOtherThan2xxIsTheServiceErrorText) {
  for (const auto& route : kRoutes) {
    cloud.script(route.method, route.path, {{.status = 409, .body = R"({"detail":"已申请"})"}});
    EXPECT_EQ(error_of(route.command, route.args), "已申请（409 Conflict）") << route.command;
  }
}

// On a 2xx answer the body goes through the decoder. Its message, with line and column, becomes
// the error. Some fields may be left out: to-dos without counts or total decode to an empty map
// and zero.
TEST_F(ServiceRequestCommands, AnswersThatDoNotDecodeGiveTheReadersMessage) {
  const struct {
    const char* name;
    const char* command;
    Json args;
    const char* method;
    const char* path;
    const char* answer;
    // A value means the reply is {"ok":true,"value":…}; an error means {"ok":false,"error":…} with
    // exactly that text. The column is where the decoder stopped: {"total":0} is 11 characters
    // long, so the missing-items error points at column 11, the closing brace.
    std::expected<Json, std::string> expected;
  } cases[] = {
      {"device list without items", "list_device_service_requests", Json::object(), "GET",
       "/api/home/device/service-requests", R"({"total":0})", std::unexpected("missing field `items` at line 1 column 11")},
      {"device list with empty items", "list_device_service_requests", Json::object(), "GET",
       "/api/home/device/service-requests", R"({"items":[]})", Json::array()},
      {"device list as a bare array", "list_device_service_requests", Json::object(), "GET",
       "/api/home/device/service-requests", "[]",
       std::unexpected("invalid type: sequence, expected struct DeviceServiceRequestsResponse at line 1 column 1")},
      {"device request without status", "list_device_service_requests", Json::object(), "GET",
       "/api/home/device/service-requests", R"({"items":[{"request_id":"r","service_key":"k"}]})",
       std::unexpected("missing field `status` at line 1 column 46")},
      {"manager list with items null", "list_manager_service_requests", Json::object(), "GET",
       "/api/v1/me/service-requests", R"({"items":null})",
       std::unexpected("invalid type: null, expected a sequence at line 1 column 13")},
      {"manager request without device_id", "list_manager_service_requests", Json::object(), "GET",
       "/api/v1/me/service-requests", R"({"items":[{"request_id":"r","service_key":"k"}]})",
       std::unexpected("missing field `device_id` at line 1 column 46")},
      {"to-dos with only items", "get_todos", Json::object(), "GET", "/api/v1/me/todos", R"({"items":[]})",
       Json::parse(R"({"items":[],"counts":{},"total":0})")},
      {"to-dos with a negative count", "get_todos", Json::object(), "GET", "/api/v1/me/todos",
       R"({"items":[],"counts":{"gate":-1}})", std::unexpected("invalid value: integer `-1`, expected u32 at line 1 column 31")},
      {"to-dos not JSON", "get_todos", Json::object(), "GET", "/api/v1/me/todos", "",
       std::unexpected("syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at "
                       "line 1 column 0")},
      {"a repeated request", "notify_admin_service", Json{{"serviceKey", "k"}}, "POST",
       "/api/home/device/service-requests", R"({"request_id":"r","status":"pending","deduped":true,"message":"已通知"})",
       Json::parse(R"({"request_id":"r","status":"pending","deduped":true,"message":"已通知"})")},
      {"an answer without request_id", "notify_admin_service", Json{{"serviceKey", "k"}}, "POST",
       "/api/home/device/service-requests", R"({"status":"pending"})",
       std::unexpected("missing field `request_id` at line 1 column 20")},
  };
  for (const auto& c : cases) {
    cloud.script(c.method, c.path, {{.body = c.answer}});
    // invoke returns the whole reply envelope, unlike value_of and error_of, so both the ok flag
    // and its payload are compared.
    const auto reply = invoke(c.command, c.args);
    if (c.expected) {
      EXPECT_EQ(reply, (Json{{"ok", true}, {"value", *c.expected}})) << c.name;
    } else {
      EXPECT_EQ(reply, (Json{{"ok", false}, {"error", c.expected.error()}})) << c.name;
    }
  }
}

TEST_F(ServiceRequestCommands, WithoutALoginNothingIsSent) {
  // Clearing the credentials removes both tokens. Device routes and account routes alike fail with
  // kNotLoggedIn before any request is built.
  device_auth::clear_credentials();
  for (const auto& route : kRoutes) {
    EXPECT_EQ(error_of(route.command, route.args), device_auth::kNotLoggedIn) << route.command;
  }
  EXPECT_TRUE(cloud.requests().empty());
}

// A 401 is handled differently by the two sides: the account side renews its token and retries
// once, while the device side reports the answer.
TEST_F(ServiceRequestCommands, A401ThatOutlivesTheRenewal) {
  // The account side asks the user to log in again.
  cloud.script("POST", "/api/v1/identity/account/refresh",
               {{.body = R"({"account_id":"acc-1","account_token":"account-token-NEW"})"}});
  // Every call to this path is answered 401, so the retry made after a successful refresh is
  // refused too.
  cloud.script("POST", "/api/v1/me/service-requests/r/dismiss", {{.status = 401}});
  EXPECT_EQ(error_of("dismiss_service_request", {{"requestId", "r"}}),
            "账号凭证已过期或失效，请重新用手机号 + 验证码登录后再操作");
  // Two requests: the original and one retry after the refresh. A second 401 does not start
  // another renewal.
  EXPECT_EQ(cloud.requests_to("POST", "/api/v1/me/service-requests/r/dismiss").size(), 2u);

  // The device side hands back the refused answer, which becomes the service's error text.
  cloud.script("GET", "/api/home/device/service-requests", {{.status = 401, .body = R"({"detail":"设备已解绑"})"}});
  // The device answer's detail and status form the error text in the same way as any other non-2xx
  // answer.
  EXPECT_EQ(error_of("list_device_service_requests"), "设备已解绑（401 Unauthorized）");
}

}  // namespace
}  // namespace quillfen::service_requests

// The commands of the account's devices, tasks, approvals, dispatch, servers, locations and remote ring,
// invoked as the bridge invokes them, against the stand-in cloud.
#include "device_mgmt.h"

#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/account_commands.h"
#include "support/held_calls.h"

namespace quillfen::device_mgmt {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using testing::ScriptedAnswer;

// Which Authorization header a route must carry: the account token, the device token, or none at
// all.
enum class Bearer { Account, Device, None };

// Ids a page could send; each must stay one segment of the path.
const struct HostileId {
  // The id exactly as the page passes it in the command's arguments.
  const char* id;
  // The form the id must take in the request target: "/", "%", spaces, "?" and "#"
  // percent-encoded, a segment that is wholly ".." with its dots encoded, and non-ASCII text as
  // percent-encoded UTF-8, so the id never adds, removes or climbs a path segment.
  const char* encoded;
} kHostileIds[] = {
    {"dev-1", "dev-1"},
    {"../x", "..%2Fx"},
    {"..", "%2E%2E"},
    {"a/b", "a%2Fb"},
    {"%2F", "%252F"},
    {"a b?c#d", "a%20b%3Fc%23d"},
    {"客厅", "%E5%AE%A2%E5%8E%85"},
};

// Replaces only the first "{id}" in the text; a text without it comes back unchanged, which is how
// routes without an id keep their path.
std::string with_id(std::string text, std::string_view id) {
  if (const auto at = text.find("{id}"); at != std::string::npos) text.replace(at, 4, id);
  return text;
}

// Copies the arguments and puts the id in place of every top-level value equal to "{id}"; nested
// values and keys are left as they are.
Json args_with_id(const Json& args, std::string_view id) {
  Json out = args;
  for (auto& [key, value] : out.items()) {
    if (value == "{id}") value = std::string(id);
  }
  return out;
}

// Adds to the account command harness the two helpers that read and predict the Authorization
// header of a recorded request.
class DeviceCommands : public testing::AccountCommandTest {
 protected:
  // Compared with expected_bearer below, so a request sent without the header must read back as
  // the empty string.
  std::string bearer_of(const testing::RecordedRequest& request) { return request.header("Authorization"); }
  // Builds the exact header text, "Bearer " followed by the sample token of that kind, or the
  // empty string where no token may be sent.
  static std::string expected_bearer(Bearer kind) {
    switch (kind) {
      case Bearer::Account: return std::string("Bearer ") + testing::kSampleAccountToken;
      case Bearer::Device: return std::string("Bearer ") + testing::kSampleDeviceToken;
      case Bearer::None: return "";
    }
    // Reached only if kind holds a value outside the three enumerators; "?" matches no real
    // header, so such a route would fail its check.
    return "?";
  }
};

// One row per command: where it goes, with which token and body, for an id of each kind.
const struct Route {
  // The command name as the bridge invokes it.
  const char* command;
  Json args;                  // "{id}" stands for the id under test
  // The HTTP method expected on the wire, also used to script the answer.
  const char* method;
  const char* path;           // with "{id}" in the place of the id, without the query
  const char* query;          // "" or "?…"
  // Whose token must appear in the Authorization header of the request.
  Bearer bearer;
  std::optional<Json> body;   // the exact body sent, key order included
  const char* answer;         // the 2xx body the stand-in gives
  Json value;                 // what the page receives
} kRoutes[] = {
    {"list_my_devices", Json::object(), "GET", "/api/v1/me/devices", "", Bearer::Account, std::nullopt,
     R"({"devices":[{"device_id":"d","carrier":"pc","status":"online"}]})",
     Json::parse(R"([{"device_id":"d","carrier":"pc","device_name":null,"os_info":null,"status":"online",)"
                 R"("last_seen_at":null,"bound_at":null,"last_rebind_at":null,"fingerprint_masked":null,"subscriptions":[]}])")},
    {"get_device_detail", {{"deviceId", "{id}"}}, "GET", "/api/v1/me/devices/{id}", "", Bearer::Account, std::nullopt,
     R"({"device_id":"d","carrier":"server","status":"offline","os_info":"Debian"})",
     Json::parse(R"({"device_id":"d","carrier":"server","device_name":null,"os_info":"Debian","status":"offline",)"
                 R"("last_seen_at":null,"bound_at":null,"last_rebind_at":null,"fingerprint_masked":null,"subscriptions":[]})")},
    {"rename_device", {{"deviceId", "{id}"}, {"name", "\u3000 客厅电脑\t "}}, "PATCH", "/api/v1/me/devices/{id}/name", "",
     Bearer::Account, Json{{"device_name", "客厅电脑"}}, R"({"ignored":true})", Json(nullptr)},
    {"list_device_tasks", {{"deviceId", "{id}"}}, "GET", "/api/v1/me/devices/{id}/tasks", "", Bearer::Account,
     std::nullopt, R"({"tasks":[{"task_id":"t","playbook_name":"disk_clean","state":"done","note":"ok"}]})",
     Json::parse(R"([{"task_id":"t","playbook_name":"disk_clean","state":"done","state_label":null,"created_at":null,)"
                 R"("updated_at":null,"gate_reason":null,"note":"ok","has_report":false,"summary_text":null,)"
                 R"("fallback_status":null}])")},
    {"get_device_task_report", {{"taskId", "{id}"}}, "GET", "/api/v1/me/tasks/{id}", "", Bearer::Account, std::nullopt,
     R"({"z":1,"a":[true,null]})", Json::parse(R"({"z":1,"a":[true,null]})")},
    {"get_task_postmortem", {{"taskId", "{id}"}}, "GET", "/api/v1/me/tasks/{id}/postmortem", "", Bearer::Account,
     std::nullopt, R"("text")", Json("text")},
    {"get_device_treatments", {{"deviceId", "{id}"}}, "GET", "/api/v1/me/devices/{id}/treatments", "?limit=20",
     Bearer::Account, std::nullopt, "[]", Json::array()},
    {"get_device_activity", Json::object(), "GET", "/api/home/device/activity", "", Bearer::Device, std::nullopt,
     R"({"items":[{"task_id":"t","playbook_name":"p","state":"running","extra":1}]})",
     Json::parse(R"([{"task_id":"t","playbook_name":"p","state":"running","state_label":null,"summary":null,)"
                 R"("gate_reason":null,"created_at":null}])")},
    {"get_pending_gates", Json::object(), "GET", "/api/v1/me/pending-gates", "", Bearer::Account, std::nullopt,
     R"([{"task_id":"t","playbook":"p","carrier":"pc","danger_level":"high","server_id":17}])",
     Json::parse(R"([{"task_id":"t","playbook":"p","carrier":"pc","server_id":17,"state":null,"danger_level":"high",)"
                 R"("gate_reason":null,"created_at":null}])")},
    {"get_approval_card", {{"taskId", "{id}"}}, "GET", "/api/v1/me/approval-card/{id}", "", Bearer::Account, std::nullopt,
     R"({"task_id":"t","playbook":"p","carrier":"server","server_id":{"db":3},"danger_level":"low","step_count":3,)"
     R"("has_rollback":true,"body_yaml":"steps:\n  - a\n"})",
     Json::parse(R"({"task_id":"t","playbook":"p","carrier":"server","server_id":{"db":3},"danger_level":"low",)"
                 R"("step_count":3,"has_rollback":true,"gate_reason":null,"body_yaml":"steps:\n  - a\n","created_at":null})")},
    {"approve_task", {{"taskId", "{id}"}, {"approved", false}}, "POST", "/api/v1/me/tasks/{id}/approve", "",
     Bearer::Account, Json{{"approved", false}}, R"({"state":"rejected"})", Json{{"state", "rejected"}}},
    {"dispatch_pc_task", {{"playbookName", "disk_clean"}}, "POST", "/api/v1/me/dispatch", "", Bearer::Account,
     Json::parse(R"({"playbook_name":"disk_clean","playbook_version":null,"carrier":"pc","device_id":"dev-1"})"),
     R"({"task_id":"t","playbook":"disk_clean","carrier":"pc","state":"awaiting_approval"})",
     Json::parse(R"({"task_id":"t","playbook":"disk_clean","carrier":"pc","device_id":null,"state":"awaiting_approval",)"
                 R"("created_at":null})")},
    {"dispatch_server_task", {{"playbookName", "nginx_restart"}, {"serverId", 42}}, "POST", "/api/v1/me/dispatch", "",
     Bearer::Account,
     Json::parse(R"({"playbook_name":"nginx_restart","playbook_version":null,"carrier":"server","server_id":42})"),
     R"({"task_id":"t","playbook":"nginx_restart","carrier":"server","state":"queued","created_at":"2026-01-01"})",
     Json::parse(R"({"task_id":"t","playbook":"nginx_restart","carrier":"server","device_id":null,"state":"queued",)"
                 R"("created_at":"2026-01-01"})")},
    {"dispatch_server_task", {{"playbookName", "nginx_restart"}, {"playbookVersion", 3}, {"serverId", -5}}, "POST",
     "/api/v1/me/dispatch", "", Bearer::Account,
     Json::parse(R"({"playbook_name":"nginx_restart","playbook_version":3,"carrier":"server","server_id":-5})"),
     R"({"task_id":"t","playbook":"p","carrier":"server","state":"queued"})",
     Json::parse(R"({"task_id":"t","playbook":"p","carrier":"server","device_id":null,"state":"queued","created_at":null})")},
    {"list_my_servers", Json::object(), "GET", "/api/home/servers", "", Bearer::Account, std::nullopt,
     R"({"servers":[{"id":1}]})", Json::parse(R"({"servers":[{"id":1}]})")},
    {"server_agent_upgrade", {{"serverDbId", 9007199254740993}}, "POST", "/api/v1/me/servers/9007199254740993/agent-upgrade",
     "", Bearer::Account, Json::object(), R"({"queued":true})", Json{{"queued", true}}},
    {"get_dispatch_options", Json::object(), "GET", "/api/v1/me/dispatch/options", "", Bearer::Account, std::nullopt,
     R"({"playbooks":[],"servers":[]})", Json::parse(R"({"playbooks":[],"servers":[]})")},
    {"get_releases", Json::object(), "GET", "/api/v1/releases", "", Bearer::None, std::nullopt, R"([{"v":"1.1.0"}])",
     Json::parse(R"([{"v":"1.1.0"}])")},
    {"get_linkage_locations", Json::object(), "GET", "/api/v1/me/linkage/locations", "", Bearer::Account, std::nullopt,
     R"({"devices":[{"device_id":"d","entitled":true,"location":{"text":"杭州","lat":30.2,"custom":[1]}}]})",
     Json::parse(R"([{"device_id":"d","entitled":true,"location":{"text":"杭州","lat":30.2,"custom":[1]}}])")},
    {"locate_device", {{"deviceId", "{id}"}}, "POST", "/api/v1/me/linkage/devices/{id}/locate", "", Bearer::Account,
     Json::object(), R"({"ok":true})", Json{{"ok", true}}},
};

// Each route runs once per hostile id when its path takes an id, otherwise once, and the test
// checks the value, method, encoded target, token and body. The rows show how answers are
// reshaped: wrappers such as "devices", "tasks" and "items" are unwrapped to the bare list, known
// fields the answer lacks come back as null, unknown fields such as "extra" are dropped, and the
// report, servers, options, releases and approve answers pass through as they came.
TEST_F(DeviceCommands, EachCommandSendsItsRequestWithItsTokenAndBody) {
  for (const auto& route : kRoutes) {
    // A route takes an id exactly when its path template holds "{id}"; the agent-upgrade route
    // carries its number in the path itself and so runs once.
    const bool takes_id = std::string_view(route.path).find("{id}") != std::string_view::npos;
    for (const auto& id : kHostileIds) {
      // Stops after the first id for routes without one, since further ids would only repeat the
      // same request.
      if (!takes_id && &id != &kHostileIds[0]) break;
      const std::string name = fmt::format("{} {}", route.command, id.id);
      // The answer is scripted under the path with the raw id, whereas the target checked below
      // must hold the encoded id.
      const std::string path = with_id(route.path, id.id);
      cloud.script(route.method, path, {{.body = route.answer}});
      // Counting the requests before the call lets the check below demand exactly one new request,
      // whatever earlier iterations sent.
      const std::size_t before = cloud.requests().size();

      // The rename row expects null whatever the cloud answers, and its body holds the name with
      // the ideographic space, tab and spaces around it removed.
      EXPECT_EQ(value_of(route.command, args_with_id(route.args, id.id)), route.value) << name;

      const auto sent = cloud.requests();
      // A failed ASSERT ends the whole test, since back() of a list without the new request would
      // inspect an older one.
      ASSERT_EQ(sent.size(), before + 1) << name;
      const auto& request = sent.back();
      EXPECT_EQ(request.method, route.method) << name;
      // The target is the path with the encoded id plus the query, so get_device_treatments must
      // add "?limit=20" though no argument asks for it, and the upgrade row must keep
      // 9007199254740993, which is 2^53 + 1 and has no exact double, digit for digit.
      EXPECT_EQ(request.target, with_id(route.path, id.encoded) + route.query) << name;
      // get_releases must send no token and get_device_activity the device token; every other
      // route sends the account token.
      EXPECT_EQ(bearer_of(request), expected_bearer(route.bearer)) << name;
      if (route.body) {
        // The body is compared as dumped text, so key order counts: dispatch bodies run
        // playbook_name, playbook_version, carrier, then device_id or server_id, with
        // playbook_version null when not given and a server id of -5 passed on as it is;
        // dispatch_pc_task sends a device_id of "dev-1" that its arguments never held.
        EXPECT_EQ(request.body, route.body->dump()) << name;
        // Content-Type is checked only where a body is expected; the upgrade and locate rows
        // expect an empty JSON object as theirs.
        EXPECT_EQ(request.header("Content-Type"), "application/json") << name;
      } else {
        // A route with no expected body must send nothing at all, not even "{}".
        EXPECT_EQ(request.body, "") << name;
      }
    }
  }
}

// Every route maps a non-2xx answer to one error text: a JSON body with "detail" gives that detail
// followed by code and reason in full-width parentheses, and a body that is not JSON gives a fixed
// prefix followed by code and reason.
TEST_F(DeviceCommands, AnAnswerOtherThan2xxIsTheServiceErrorText) {
  for (const auto& route : kRoutes) {
    // Routes without an id keep their path, because with_id leaves a text without "{id}"
    // unchanged.
    const std::string path = with_id(route.path, "dev-1");
    for (const auto& [status, body, text] : {
             std::tuple{404, R"({"detail":"设备不存在"})", "设备不存在（404 Not Found）"},
             std::tuple{402, R"({"detail":"余额不足，请先充值"})", "余额不足，请先充值（402 Payment Required）"},
             std::tuple{500, "oops", "服务端错误 500 Internal Server Error"},
         }) {
      // Each status is scripted anew just before its call, and 402 shows that the detail is used
      // whatever the status.
      cloud.script(route.method, path, {{.status = status, .body = body}});
      EXPECT_EQ(error_of(route.command, args_with_id(route.args, "dev-1")), text) << route.command << " " << status;
    }
  }
}

// One answer a command may receive, paired with the reply the page must then get.
struct AnswerCase {
  const char* name;
  const char* command;
  Json args;
  const char* method;
  const char* path;
  // The raw body the cloud gives with a 2xx status; it need not be JSON at all.
  std::string answer;
  // A value means the reply must be ok with exactly that value; an error means it must fail with
  // exactly that text.
  std::expected<Json, std::string> expected;
};


// Runs tables of answer cases and compares the whole reply envelope, not just its value or error.
class DeviceAnswers : public DeviceCommands {
 protected:
  // Cases run in order against one cloud, each scripting its own path just before its command is
  // invoked.
  void check(const std::vector<AnswerCase>& cases) {
    for (const auto& c : cases) {
      cloud.script(c.method, c.path, {{.body = c.answer}});
      const auto reply = invoke(c.command, c.args);
      if (c.expected) {
        // The parentheses keep the commas inside the braces from splitting the macro's arguments.
        EXPECT_EQ(reply, (Json{{"ok", true}, {"value", *c.expected}})) << c.name;
      } else {
        EXPECT_EQ(reply, (Json{{"ok", false}, {"error", c.expected.error()}})) << c.name;
      }
    }
  }
};

// A minimal device answer; kDeviceWritten is what the page gets for it, every other field null and
// subscriptions empty.
const std::string kDevice = R"({"device_id":"d","carrier":"pc","status":"online"})";
const std::string kDeviceWritten =
    R"({"device_id":"d","carrier":"pc","device_name":null,"os_info":null,"status":"online","last_seen_at":null,)"
    R"("bound_at":null,"last_rebind_at":null,"fingerprint_masked":null,"subscriptions":[]})";

// Lists differ in what they tolerate: a missing devices key is an empty list while an object
// without tasks fails, a key twice in the list keeps the last but is refused in the detail, and
// some parse errors carry a prefix or a position while others carry neither, so each text is
// matched exactly.
TEST_F(DeviceAnswers, DevicesAndTheirTasks) {
  const Json detail = {{"deviceId", "d"}};
  // Builds a list_my_devices case; only the name, answer and expected reply vary.
  const auto devices = [&](const char* name, std::string answer, std::expected<Json, std::string> expected) {
    return AnswerCase{name, "list_my_devices", Json::object(), "GET", "/api/v1/me/devices", std::move(answer),
                      std::move(expected)};
  };
  const auto tasks = [&](const char* name, std::string answer, std::expected<Json, std::string> expected) {
    return AnswerCase{name, "list_device_tasks", detail, "GET", "/api/v1/me/devices/d/tasks", std::move(answer),
                      std::move(expected)};
  };
  // A task with only task_id, playbook_name and state; task_written adds every other field as
  // null, with has_report false.
  const std::string task = R"({"task_id":"t","playbook_name":"p","state":"done"})";
  const Json task_written = Json::parse(
      R"({"task_id":"t","playbook_name":"p","state":"done","state_label":null,"created_at":null,"updated_at":null,)"
      R"("gate_reason":null,"note":null,"has_report":false,"summary_text":null,"fallback_status":null})");
  // One subscription without active fails the whole list rather than that device; trailing white
  // space after a detail is accepted but any other trailing text is refused; has_report null reads
  // as false while a text in its place is refused.
  check({
      devices("an object without devices", "{}", Json::array()),
      devices("devices null", R"({"devices":null})",
              std::unexpected("设备列表解析失败: invalid type: null, expected a sequence")),
      devices("devices an object", R"({"devices":{}})",
              std::unexpected("设备列表解析失败: invalid type: map, expected a sequence")),
      devices("two devices in order", fmt::format(R"({{"devices":[{},{{"device_id":"e","carrier":"server","status":"x"}}]}})", kDevice),
              Json::array({Json::parse(kDeviceWritten),
                           Json::parse(R"({"device_id":"e","carrier":"server","device_name":null,"os_info":null,)"
                                       R"("status":"x","last_seen_at":null,"bound_at":null,"last_rebind_at":null,)"
                                       R"("fingerprint_masked":null,"subscriptions":[]})")})),
      devices("one subscription without active fails the list",
              fmt::format(R"({{"devices":[{},{{"device_id":"e","carrier":"pc","status":"x","subscriptions":)"
                          R"([{{"subscription_id":"s","tier":"t"}}]}}]}})",
                          kDevice),
              std::unexpected("设备列表解析失败: missing field `active`")),
      devices("a key twice in the list keeps the last", R"({"devices":[{"device_id":"d","carrier":"pc","status":"a","status":"online"}]})",
              Json::array({Json::parse(kDeviceWritten)})),
      devices("not JSON", "<html>",
              std::unexpected("syntax error while parsing value - invalid literal; last read: '<' at line 1 column 1")),
      {"detail: a key twice", "get_device_detail", detail, "GET", "/api/v1/me/devices/d",
       R"({"device_id":"d","carrier":"pc","status":"a","status":"b"})",
       std::unexpected("设备详情解析失败: duplicate field `status` at line 1 column 57")},
      {"detail: not JSON", "get_device_detail", detail, "GET", "/api/v1/me/devices/d", "",
       std::unexpected("设备详情解析失败: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0")},
      {"detail: trailing text", "get_device_detail", detail, "GET", "/api/v1/me/devices/d", fmt::format("{} x", kDevice),
       std::unexpected("设备详情解析失败: trailing characters at line 1 column 52")},
      {"detail: trailing white space", "get_device_detail", detail, "GET", "/api/v1/me/devices/d", fmt::format("{} \n", kDevice),
       Json::parse(kDeviceWritten)},
      tasks("a bare array", fmt::format("[{}]", task), Json::array({task_written})),
      tasks("an empty list under tasks", R"({"tasks":[]})", Json::array()),
      tasks("an object without tasks", R"({"items":[]})",
            std::unexpected("运维记录解析失败: invalid type: map, expected a sequence")),
      tasks("tasks null", R"({"tasks":null})", std::unexpected("运维记录解析失败: invalid type: null, expected a sequence")),
      tasks("a task without state", fmt::format(R"({{"tasks":[{},{{"task_id":"u","playbook_name":"p"}}]}})", task),
            std::unexpected("运维记录解析失败: missing field `state`")),
      tasks("has_report a text", R"([{"task_id":"u","playbook_name":"p","state":"s","has_report":"yes"}])",
            std::unexpected("运维记录解析失败: invalid type: string \"yes\", expected a boolean")),
      tasks("has_report null reads as false", R"({"tasks":[{"task_id":"t","playbook_name":"p","state":"done","has_report":null}]})",
            Json::array({task_written})),
      tasks("not JSON", "{", std::unexpected("syntax error while parsing object key - unexpected end of input; expected string literal at line 1 column 1")),
      {"activity: an empty list", "get_device_activity", Json::object(), "GET", "/api/home/device/activity",
       R"({"items":[]})", Json::array()},
      {"activity: the empty object", "get_device_activity", Json::object(), "GET", "/api/home/device/activity", "{}",
       std::unexpected("missing field `items` at line 1 column 2")},
      {"activity: a bare array", "get_device_activity", Json::object(), "GET", "/api/home/device/activity", "[]",
       std::unexpected("invalid type: sequence, expected struct ActivityResponse at line 1 column 1")},
      {"activity: an item without state", "get_device_activity", Json::object(), "GET", "/api/home/device/activity",
       R"({"items":[{"task_id":"t","playbook_name":"p"}]})",
       std::unexpected("missing field `state` at line 1 column 45")},
      {"report: not JSON", "get_device_task_report", Json{{"taskId", "t"}}, "GET", "/api/v1/me/tasks/t", "nope",
       std::unexpected("syntax error while parsing value - invalid literal; last read: 'no' at line 1 column 2")},
  });
}

// The gate's server_id keeps whatever JSON kind it has, card fields are type-checked strictly, and
// the approve answer is passed through with its keys in the order received.
TEST_F(DeviceAnswers, ApprovalsDispatchAndServers) {
  // Builds a get_pending_gates case.
  const auto gates = [&](const char* name, std::string answer, std::expected<Json, std::string> expected) {
    return AnswerCase{name, "get_pending_gates", Json::object(), "GET", "/api/v1/me/pending-gates", std::move(answer),
                      std::move(expected)};
  };
  const auto card = [&](const char* name, std::string answer, std::expected<Json, std::string> expected) {
    return AnswerCase{name, "get_approval_card", Json{{"taskId", "t"}}, "GET", "/api/v1/me/approval-card/t",
                      std::move(answer), std::move(expected)};
  };
  // server_id is a ready-made fragment with its own trailing comma, so an empty string leaves the
  // field out while the JSON stays valid.
  const auto gate_with = [](const char* server_id) {
    return fmt::format(R"({{"task_id":"t","playbook":"p","carrier":"server",{}"danger_level":"low"}})", server_id);
  };
  // The written gate always holds server_id, a null state and nulls for the other missing fields;
  // passing "null" covers both an absent id and a null one.
  const auto gate_written = [](const char* server_id) {
    return Json::parse(fmt::format(R"({{"task_id":"t","playbook":"p","carrier":"server","server_id":{},"state":null,)"
                                   R"("danger_level":"low","gate_reason":null,"created_at":null}})",
                                   server_id));
  };
  // The fields every card case shares, without braces, so each case can append step_count and
  // has_rollback; the columns in the expected errors depend on this exact text.
  const std::string card_base = R"("task_id":"t","playbook":"p","carrier":"pc","danger_level":"high","body_yaml":"")";
  // step_count must be a whole number and has_rollback a boolean; neither a fraction, a text nor
  // null is coerced.
  check({
      gates("an empty array", "[]", Json::array()),
      gates("server ids of every kind, in order",
            fmt::format("[{},{},{},{}]", gate_with(R"("server_id":17,)"), gate_with(R"("server_id":"srv-a",)"), gate_with(""),
                        gate_with(R"("server_id":null,)")),
            Json::array({gate_written("17"), gate_written(R"("srv-a")"), gate_written("null"), gate_written("null")})),
      gates("a gate without danger_level", R"([{"task_id":"t","playbook":"p","carrier":"pc"}])",
            std::unexpected("审批列表解析失败: missing field `danger_level` at line 1 column 46")),
      gates("an object in place of the list", R"({"items":[]})",
            std::unexpected("审批列表解析失败: invalid type: map, expected a sequence at line 1 column 1")),
      card("step_count a fraction", fmt::format(R"({{{},"step_count":3.5,"has_rollback":true}})", card_base),
           std::unexpected("审批卡解析失败: invalid type: floating point `3.5`, expected i64 at line 1 column 98")),
      card("step_count a text", fmt::format(R"({{{},"step_count":"3","has_rollback":true}})", card_base),
           std::unexpected("审批卡解析失败: invalid type: string \"3\", expected i64 at line 1 column 98")),
      card("has_rollback null", fmt::format(R"({{{},"step_count":3,"has_rollback":null}})", card_base),
           std::unexpected("审批卡解析失败: invalid type: null, expected a boolean at line 1 column 116")),
      card("no body_yaml", R"({"task_id":"t","playbook":"p","carrier":"pc","danger_level":"high","step_count":1,"has_rollback":false})",
           std::unexpected("审批卡解析失败: missing field `body_yaml` at line 1 column 103")),
      {"dispatch: no task id", "dispatch_pc_task", Json{{"playbookName", "p"}}, "POST", "/api/v1/me/dispatch",
       R"({"playbook":"p","carrier":"pc","state":"queued"})",
       std::unexpected("下发响应解析失败: missing field `task_id` at line 1 column 48")},
      {"dispatch: not JSON", "dispatch_server_task", Json{{"playbookName", "p"}, {"serverId", 1}}, "POST",
       "/api/v1/me/dispatch", "", std::unexpected("下发响应解析失败: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0")},
      {"approve: the answer as received", "approve_task", Json{{"taskId", "t"}, {"approved", true}}, "POST",
       "/api/v1/me/tasks/t/approve", R"({"b":1,"a":{"y":2,"x":3}})", Json::parse(R"({"b":1,"a":{"y":2,"x":3}})")},
      {"approve: not JSON", "approve_task", Json{{"taskId", "t"}, {"approved", true}}, "POST",
       "/api/v1/me/tasks/t/approve", "", std::unexpected("syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0")},
      {"options: not JSON", "get_dispatch_options", Json::object(), "GET", "/api/v1/me/dispatch/options", "[1,",
       std::unexpected("下发选项解析失败: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 3")},
      {"servers: not JSON", "list_my_servers", Json::object(), "GET", "/api/home/servers", "[1,",
       std::unexpected("服务器列表解析失败: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 3")},
      {"upgrade: not JSON", "server_agent_upgrade", Json{{"serverDbId", 1}}, "POST", "/api/v1/me/servers/1/agent-upgrade",
       "[1,", std::unexpected("升级响应解析失败: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 3")},
      {"releases: not JSON", "get_releases", Json::object(), "GET", "/api/v1/releases", "[1,",
       std::unexpected("版本目录解析失败: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 3")},
  });
}

// Location entries default entitled to false and location to null, keep a location that is not an
// object as it is, and fail the whole list for one entry without device_id.
TEST_F(DeviceAnswers, LocationsAndRing) {
  // Builds a get_linkage_locations case.
  const auto locations = [&](const char* name, std::string answer, std::expected<Json, std::string> expected) {
    return AnswerCase{name, "get_linkage_locations", Json::object(), "GET", "/api/v1/me/linkage/locations",
                      std::move(answer), std::move(expected)};
  };
  check({
      locations("no devices", R"({"other":[]})", Json::array()),
      locations("entries missing entitled and location",
                R"({"devices":[{"device_id":"a"},{"device_id":"b","location":null,"entitled":null},{"device_id":"c","location":"x"}]})",
                Json::parse(R"([{"device_id":"a","entitled":false,"location":null},)"
                            R"({"device_id":"b","entitled":false,"location":null},{"device_id":"c","entitled":false,"location":"x"}])")),
      locations("an entry without device_id", R"({"devices":[{"device_id":"a"},{"entitled":true}]})",
                std::unexpected("位置列表解析失败: missing field `device_id`")),
      locations("devices null", R"({"devices":null})",
                std::unexpected("位置列表解析失败: invalid type: null, expected a sequence")),
      locations("not JSON", "x",
                std::unexpected("syntax error while parsing value - invalid literal; last read: 'x' at line 1 column 1")),
      {"locate: no note", "locate_device", Json{{"deviceId", "d"}}, "POST", "/api/v1/me/linkage/devices/d/locate", "{}",
       Json::object()},
      {"locate: not JSON", "locate_device", Json{{"deviceId", "d"}}, "POST", "/api/v1/me/linkage/devices/d/locate",
       "ok", std::unexpected("syntax error while parsing value - invalid literal; last read: 'o' at line 1 column 1")},
  });
}

// Names that are empty or hold only white space, including no-break, ideographic and
// line-separator characters, are refused with kEmptyName.
TEST_F(DeviceCommands, ABlankNameSendsNothing) {
  for (const char* name : {"", "   ", "\t\n", "\u3000\u00A0 ", "\u2028"}) {
    EXPECT_EQ(error_of("rename_device", {{"deviceId", "d"}, {"name", name}}), kEmptyName) << name;
  }
  // Not one request reaches the cloud, so the refusal comes before any network call.
  EXPECT_TRUE(cloud.requests().empty());
}

// A 401 on rename renews the account token once and retries with the new token and the same body;
// when the retry path meets 401 again the command ends with the re-login text.
TEST_F(DeviceCommands, RenameRenewsTheAccountTokenOnceAfterA401) {
  const std::string path = "/api/v1/me/devices/d/name";
  // The refresh answer supplies the new account token the retry must carry.
  cloud.script("POST", "/api/v1/identity/account/refresh",
               {{.body = R"({"account_id":"acc-1","account_token":"account-token-NEW"})"}});
  // The two answers go to successive PATCH calls: 401 first, then 204 with an empty body, which
  // still becomes a null value.
  cloud.script("PATCH", path, {{.status = 401}, {.status = 204, .body = ""}});
  EXPECT_EQ(value_of("rename_device", {{"deviceId", "d"}, {"name", "书房"}}), Json(nullptr));
  const auto sent = cloud.requests_to("PATCH", path);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer account-token-NEW");
  // The retry resends the identical body rather than building it again.
  EXPECT_EQ(sent[1].body, sent[0].body);
  // The renewal is logged with the method, path and status that caused it.
  EXPECT_TRUE(log.contains("[self_service] PATCH /api/v1/me/devices/d/name 401, 尝试刷新 account_token 重试一次"));

  // With only a 401 scripted, the command must end with the re-login text; the texts for a change
  // and for a read differ only in their last words.
  cloud.script("PATCH", path, {{.status = 401}});
  EXPECT_EQ(error_of("rename_device", {{"deviceId", "d"}, {"name", "书房"}}),
            "账号凭证已过期或失效，请重新用手机号 + 验证码登录后再操作");
  // A read command meeting a 401 gets the read wording of the same message.
  cloud.script("GET", "/api/v1/me/devices", {{.status = 401}});
  EXPECT_EQ(error_of("list_my_devices"), "账号凭证已过期或失效，请重新用手机号 + 验证码登录后再查看");
}

// With credentials cleared, every route but get_releases fails with a login error and sends
// nothing, while get_releases still goes out without a token.
TEST_F(DeviceCommands, WithoutALoginOnlyTheReleaseCatalogueIsFetched) {
  // Confirms a login existed first, so the errors below come from clearing it.
  ASSERT_TRUE(testing::stored_login());
  device_auth::clear_credentials();
  for (const auto& route : kRoutes) {
    if (std::string_view(route.command) == "get_releases") continue;
    const std::string error = error_of(route.command, args_with_id(route.args, "d"));
    // dispatch_pc_task reports kNoDeviceLogin, the same text it gives when only the device token
    // has lapsed; every other command reports kNotLoggedIn.
    EXPECT_EQ(error, std::string_view(route.command) == "dispatch_pc_task" ? std::string(kNoDeviceLogin)
                                                                          : std::string(device_auth::kNotLoggedIn))
        << route.command;
  }
  // No route, device-token ones included, reaches the cloud without credentials.
  EXPECT_TRUE(cloud.requests().empty());

  cloud.script("GET", "/api/v1/releases", {{.body = R"({"latest":"1.1.0"})"}});
  EXPECT_EQ(value_of("get_releases"), Json({{"latest", "1.1.0"}}));
  // The catalogue request carries no Authorization header even right after the other commands were
  // refused.
  EXPECT_EQ(cloud.requests().back().header("Authorization"), "");
}

// A device token expiring exactly at kNow already counts as lapsed: commands that need it fail
// without sending, while server dispatch, which needs only the account token, still goes out.
TEST_F(DeviceCommands, DispatchToThisPcNeedsADeviceTokenThatHolds) {
  auto login = testing::sample_login(kNow, kNow);  // the device token expires now; the account token holds
  ASSERT_TRUE(testing::store_login(login));
  EXPECT_EQ(error_of("dispatch_pc_task", {{"playbookName", "p"}}), kNoDeviceLogin);
  // The activity command names the token's expiry, unlike dispatch to this PC.
  EXPECT_EQ(error_of("get_device_activity"), device_auth::kDeviceTokenExpired);
  EXPECT_TRUE(cloud.requests().empty());

  // Dispatching to a server looks at nothing but the account token.
  cloud.script("POST", "/api/v1/me/dispatch", {{.body = R"({"task_id":"t","playbook":"p","carrier":"server","state":"q"})"}});
  // Only task_id is checked here; the rest of the written dispatch is covered by the route table.
  EXPECT_EQ(value_of("dispatch_server_task", {{"playbookName", "p"}, {"serverId", 1}})["task_id"], "t");
}

// An argument of the wrong JSON kind fails with a text naming the argument, the command, the kind
// found and the kind expected, and nothing is sent.
TEST_F(DeviceCommands, ArgumentsOfTheWrongKindAreRefusedBeforeAnyRequest) {
  // 1.5 is not accepted as a whole number.
  EXPECT_EQ(error_of("dispatch_server_task", {{"playbookName", "p"}, {"serverId", 1.5}}),
            "invalid args `serverId` for command `dispatch_server_task`: invalid type: floating point `1.5`, expected i64");
  // A numeric text is not converted: "3" is refused where an integer is expected.
  EXPECT_EQ(error_of("dispatch_server_task", {{"playbookName", "p"}, {"playbookVersion", "3"}, {"serverId", 1}}),
            "invalid args `playbookVersion` for command `dispatch_server_task`: invalid type: string \"3\", expected i64");
  // Nor is an integer converted to text.
  EXPECT_EQ(error_of("get_device_detail", {{"deviceId", 7}}),
            "invalid args `deviceId` for command `get_device_detail`: invalid type: integer `7`, expected a string");
  EXPECT_TRUE(cloud.requests().empty());
}

// One command held inside its request must not keep another command from finishing.
TEST_F(DeviceCommands, ASlowCommandDoesNotHoldUpAnother) {
  // held keeps this answer back until release_held is called.
  cloud.script("GET", "/api/v1/me/devices", {{.body = "{}", .held = true}});
  cloud.script("GET", "/api/v1/me/pending-gates", {{.body = "[]"}});

  // Collects the held command's reply so the test can see whether it has come yet.
  testing::CommandAnswer slow;
  testing::HeldCalls calls(cloud);
  // The held command is started through HeldCalls rather than on the test thread, since the test
  // must carry on while it waits.
  calls.start([&] {
    return ui::registered_commands().invoke(
        shell::Invocation{"list_my_devices", Json::object(), slow.responder("list_my_devices"), app});
  });
  // Waits until the held request has reached the cloud, so the second command really overlaps the
  // first.
  ASSERT_TRUE(calls.arrived("GET", "/api/v1/me/devices", 1));

  EXPECT_EQ(value_of("get_pending_gates"), Json::array());
  EXPECT_FALSE(slow.answered()) << "the second command waited for the first";

  cloud.release_held();
  // Once released, the held "{}" reaches the page as an empty device list.
  EXPECT_EQ(slow.wait(), (Json{{"ok", true}, {"value", Json::array()}}));
}

}  // namespace
}  // namespace quillfen::device_mgmt

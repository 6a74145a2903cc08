// The business team commands, invoked as the bridge invokes them, against the stand-in cloud.
#include "biz.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "device_auth.h"
#include "support/account_commands.h"

namespace quillfen::biz {
namespace {

using shell::Json;

// The team list path has nothing to escape, so it serves as both the decoded path and the sent
// target.
constexpr const char* kTeams = "/api/v1/me/teams";

struct Route {
  const char* command;
  Json args;
  const char* method;
  // The cloud matches scripts against this decoded form, so the escaping is checked only through
  // target; for example, teamId "a/b" is sent as "a%2Fb" and decodes back to "a/b".
  const char* path;  // as the server decodes it
  const char* target;  // as sent
  // Tells a command that sends no body apart from one that sends "{}", as biz_assign_team_device
  // does.
  std::optional<std::string> body;  // none: no body at all
  std::string answer;
  // A null value marks a command that ignores the answer body: biz_remove_team_member returns null
  // even for "not json at all".
  Json value;
};

// Ids go in as one path segment each, whatever they hold.
const Route kRoutes[] = {
    {"biz_list_teams", Json::object(), "GET", kTeams, kTeams, std::nullopt, R"([{"id":"t1","name":"运维"}])",
     Json::parse(R"([{"id":"t1","name":"运维","created_at":null}])")},
    {"biz_create_team", {{"name", " 运维 "}}, "POST", kTeams, kTeams, R"({"name":" 运维 "})", R"({"id":"t1","x":[1]})",
     Json::parse(R"({"id":"t1","x":[1]})")},
    {"biz_get_team", {{"teamId", "a/b"}}, "GET", "/api/v1/me/teams/a/b", "/api/v1/me/teams/a%2Fb", std::nullopt,
     R"({"id":"a/b","name":"n"})",
     Json::parse(R"({"id":"a/b","name":"n","created_at":null,"owner_account_id":null,"members":[]})")},
    {"biz_list_team_devices", {{"teamId", "../x"}}, "GET", "/api/v1/me/teams/../x/devices",
     "/api/v1/me/teams/..%2Fx/devices", std::nullopt, R"({"devices":[]})", Json::array()},
    {"biz_get_team_report", {{"teamId", "客厅"}}, "GET", "/api/v1/me/teams/客厅/report",
     "/api/v1/me/teams/%E5%AE%A2%E5%8E%85/report", std::nullopt, R"({"online":2,"alerts":null})",
     Json::parse(R"({"online":2,"alerts":null})")},
    {"biz_add_team_member", {{"teamId", "t1"}, {"phone", " 138 "}, {"role", "boss"}}, "POST",
     "/api/v1/me/teams/t1/members", "/api/v1/me/teams/t1/members", R"({"phone":" 138 ","role":"boss"})", "[true]",
     Json::parse("[true]")},
    {"biz_remove_team_member", {{"teamId", "t1"}, {"accountId", "a b?c"}}, "DELETE",
     "/api/v1/me/teams/t1/members/a b?c", "/api/v1/me/teams/t1/members/a%20b%3Fc", std::nullopt, "not json at all",
     Json(nullptr)},
    {"biz_assign_team_device", {{"teamId", "t1"}, {"deviceId", "%2F"}}, "POST", "/api/v1/me/teams/t1/devices/%2F",
     "/api/v1/me/teams/t1/devices/%252F", "{}", R"({"ok":true})", Json{{"ok", true}}},
    {"biz_unassign_team_device", {{"teamId", "t1"}, {"deviceId", "d#1"}}, "DELETE", "/api/v1/me/teams/t1/devices/d#1",
     "/api/v1/me/teams/t1/devices/d%231", std::nullopt, R"({"ignored":1})", Json(nullptr)},
};

using TeamCommands = testing::AccountCommandTest;

// Each row is scripted, then run, and then exactly the request sent to that method and path is
// checked. For "%2F" the target holds "%252F", so a percent sign in an id is escaped again rather
// than passed through.
TEST_F(TeamCommands, EachCommandSendsItsRequestWithTheAccountToken) {
  for (const auto& route : kRoutes) {
    cloud.script(route.method, route.path, {{.body = route.answer}});
    EXPECT_EQ(value_of(route.command, route.args), route.value) << route.command;

    const auto sent = only_request(route.method, route.path);
    EXPECT_EQ(sent.target, route.target) << route.command;
    EXPECT_EQ(sent.header("Authorization"), fmt::format("Bearer {}", testing::kSampleAccountToken)) << route.command;
    // Only a request with a body must say it is JSON; a request without one must send an empty
    // body.
    if (route.body) {
      EXPECT_EQ(sent.body, *route.body) << route.command;
      EXPECT_EQ(sent.header("Content-Type"), "application/json") << route.command;
    } else {
      EXPECT_EQ(sent.body, "") << route.command;
    }
  }
}

// Every command, even one that ignores a 2xx body, turns a failing status into the same text. A
// JSON detail is shown with the status in full-width parentheses; any other body gets generic
// server-error text with the status.
TEST_F(TeamCommands, AnAnswerOtherThan2xxIsTheServiceErrorText) {
  for (const auto& route : kRoutes) {
    for (const auto& [status, body, text] : {
             std::tuple{403, R"({"detail":"需白金及以上会员"})", "需白金及以上会员（403 Forbidden）"},
             std::tuple{500, "oops", "服务端错误 500 Internal Server Error"},
         }) {
      cloud.script(route.method, route.path, {{.status = status, .body = body}});
      EXPECT_EQ(error_of(route.command, route.args), text) << route.command << " " << status;
    }
  }
}

// The list may come bare or under "teams". Any other shape reads as an empty list, but a "teams"
// that is present and malformed fails. Unknown fields are dropped, and a missing created_at
// becomes null.
TEST_F(TeamCommands, TheTeamListComesBareUnderItsKeyOrNotAtAll) {
  // The "extra" field here must not appear in written.
  const std::string team = R"({"id":"t1","name":"运维","created_at":"2026-01-02T03:04:05Z","extra":{"a":1}})";
  const Json written = Json::parse(R"([{"id":"t1","name":"运维","created_at":"2026-01-02T03:04:05Z"},)"
                                   R"({"id":"t2","name":"财务","created_at":null}])");
  // Doubled braces are literal braces in fmt; the second team has no created_at, so written holds
  // null for it.
  const std::string two = fmt::format(R"([{},{{"id":"t2","name":"财务"}}])", team);
  const struct {
    const char* name;
    std::string answer;
    std::expected<Json, std::string> result;
  } cases[] = {
      {"a bare array", two, written},
      {"an object holding it", fmt::format(R"({{"teams":{},"total":2}})", two), written},
      {"an object without teams", R"({"total":0})", Json::array()},
      {"another JSON value", R"("none")", Json::array()},
      {"teams null", R"({"teams":null})", std::unexpected("团队列表解析失败: invalid type: null, expected a sequence at line 1 column 13")},
      {"an id that is a number fails the whole list", R"([{"id":"t1","name":"a"},{"id":2,"name":"b"}])",
       std::unexpected("团队列表解析失败: invalid type: integer `2`, expected a string at line 1 column 31")},
      {"a team without name", R"({"teams":[{"id":"t1"}]})",
       std::unexpected("团队列表解析失败: missing field `name` at line 1 column 21")},
      {"a field given twice", R"([{"id":"t1","name":"a","name":"b"}])",
       std::unexpected("团队列表解析失败: duplicate field `name` at line 1 column 33")},
      {"not JSON", "<html>", std::unexpected("error decoding response body")},
  };
  // Each case scripts its own answer before the same command reads it.
  for (const auto& c : cases) {
    cloud.script("GET", kTeams, {{.body = c.answer}});
    const auto result = result_of("biz_list_teams");
    // On a mismatch, the actual value or error text is printed next to the case name.
    EXPECT_EQ(result, c.result) << c.name << ": " << (result ? result->dump() : result.error());
  }
}

// Devices follow the team list's rules under the "devices" key; an object with only "teams" still
// reads as empty.
TEST_F(TeamCommands, TheTeamDevicesComeInTheSameShapes) {
  const std::string path = "/api/v1/me/teams/t1/devices";
  const Json args = {{"teamId", "t1"}};
  const Json only_id = Json::parse(
      R"([{"id":"d1","device_name":null,"carrier":null,"status":null,"last_seen_at":null},)"
      R"({"id":"d2","device_name":"前台","carrier":"pc","status":"active","last_seen_at":"2026-12-01"}])");
  // d2's keys arrive in reverse order but come out in the fixed order of only_id, and d1's missing
  // fields come out as null.
  const std::string two =
      R"([{"id":"d1"},{"last_seen_at":"2026-12-01","status":"active","carrier":"pc","device_name":"前台","id":"d2"}])";
  const struct {
    const char* name;
    std::string answer;
    std::expected<Json, std::string> result;
  } cases[] = {
      {"a bare array", two, only_id},
      {"an object holding it", fmt::format(R"({{"devices":{}}})", two), only_id},
      {"an object without devices", R"({"teams":[]})", Json::array()},
      {"devices an object", R"({"devices":{}})",
       std::unexpected("车队设备解析失败: invalid type: map, expected a sequence at line 1 column 12")},
      {"a carrier that is a number", R"([{"id":"d1","carrier":1}])",
       std::unexpected("车队设备解析失败: invalid type: integer `1`, expected a string at line 1 column 23")},
      {"not JSON", "", std::unexpected("error decoding response body")},
  };
  // An empty body counts as not JSON here.
  for (const auto& c : cases) {
    cloud.script("GET", path, {{.body = c.answer}});
    const auto result = result_of("biz_list_team_devices", args);
    EXPECT_EQ(result, c.result) << c.name << ": " << (result ? result->dump() : result.error());
  }
}

TEST_F(TeamCommands, ATeamIsReadWithItsMembers) {
  const std::string path = "/api/v1/me/teams/t1";
  const Json args = {{"teamId", "t1"}};
  // Four answers for one path, used in order by the four calls below.
  cloud.script("GET", path,
               {{.body = R"({"members":[{"account_id":"a1","role":"admin","phone":"138****5678"},{"account_id":"a2"}],)"
                         R"("owner_account_id":"a1","name":"运维","id":"t1"})"},
                {.body = "{}"},
                {.body = R"({"id":"t1","members":[{"role":"member"}]})"},
                {.body = "<html>"}});
  // Compared as dumped text so that key order counts too. a2 has no phone and no role, which come
  // out as null and "" respectively.
  EXPECT_EQ(value_of("biz_get_team", args).dump(),
            R"({"id":"t1","name":"运维","created_at":null,"owner_account_id":"a1","members":)"
            R"([{"account_id":"a1","phone":"138****5678","role":"admin"},{"account_id":"a2","phone":null,"role":""}]})");
  // An empty object is accepted: id and name default to "", the owner to null, and members to an
  // empty list.
  EXPECT_EQ(value_of("biz_get_team", args).dump(),
            R"({"id":"","name":"","created_at":null,"owner_account_id":null,"members":[]})");
  // Only account_id is required in a member; the missing one fails the whole team.
  EXPECT_EQ(error_of("biz_get_team", args), "团队详情解析失败: missing field `account_id` at line 1 column 39");
  // Unlike the pass-through commands, a body that is not JSON here gives the parser's own message
  // after the command's prefix.
  EXPECT_EQ(error_of("biz_get_team", args),
            "团队详情解析失败: syntax error while parsing value - invalid literal; last read: '<' at line 1 column 1");
}

// The skipped rows either ignore the body or parse it with their own error prefix, as the tests
// above show.
TEST_F(TeamCommands, PassedThroughAnswersMustBeJson) {
  for (const auto& route : kRoutes) {
    const std::string_view name = route.command;
    if (route.value.is_null() || name == "biz_list_teams" || name == "biz_get_team" || name == "biz_list_team_devices") {
      continue;
    }
    cloud.script(route.method, route.path, {{.body = "<html>"}});
    EXPECT_EQ(error_of(route.command, route.args), "error decoding response body") << route.command;
  }
}

TEST_F(TeamCommands, WritesAskToLogInAgainAfterASecond401AndNothingGoesWithoutALogin) {
  // The refresh answers with a new token, yet the retried delete below still gets 401.
  cloud.script("POST", "/api/v1/identity/account/refresh",
               {{.body = R"({"account_id":"acc-1","account_token":"account-token-NEW"})"}});
  cloud.script("DELETE", "/api/v1/me/teams/t1/devices/d1", {{.status = 401}});
  EXPECT_EQ(error_of("biz_unassign_team_device", {{"teamId", "t1"}, {"deviceId", "d1"}}),
            "账号凭证已过期或失效，请重新用手机号 + 验证码登录后再操作");
  // Two requests: the first attempt and one retry; the second 401 ends the command with the log-in
  // text.
  EXPECT_EQ(cloud.requests_to("DELETE", "/api/v1/me/teams/t1/devices/d1").size(), 2u);
  cloud.script("GET", kTeams, {{.status = 401}});
  // A read says "再查看" where a write said "再操作".
  EXPECT_EQ(error_of("biz_list_teams"), "账号凭证已过期或失效，请重新用手机号 + 验证码登录后再查看");

  // With no stored credentials, every command fails with the same text before any request, as the
  // unchanged request count shows.
  device_auth::clear_credentials();
  const auto before = cloud.requests().size();
  for (const auto& route : kRoutes) EXPECT_EQ(error_of(route.command, route.args), device_auth::kNotLoggedIn);
  EXPECT_EQ(cloud.requests().size(), before);
}

// Arguments are checked by key and type before anything is sent: a missing role and a numeric
// teamId are both refused, and the cloud sees no request.
TEST_F(TeamCommands, MissingOrWrongArgumentsAreRefusedBeforeAnyRequest) {
  EXPECT_EQ(error_of("biz_add_team_member", {{"teamId", "t1"}, {"phone", "138"}}),
            "invalid args `role` for command `biz_add_team_member`: command biz_add_team_member missing required key "
            "role");
  EXPECT_EQ(error_of("biz_get_team", {{"teamId", 7}}),
            "invalid args `teamId` for command `biz_get_team`: invalid type: integer `7`, expected a string");
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace quillfen::biz

/*
 * Checks how the report records read from JSON and write back, then drives the report commands
 * through AccountCommandTest, whose cloud replays scripted answers per method and path and records
 * every request. Account reports are fetched with the account bearer token. A 401 triggers one
 * token renewal and one retry, and undecodable bodies and error statuses become labelled error
 * strings. Two reports are passed through as raw JSON, and the skills summary uses the device
 * token instead.
 */
#include "reports.h"

#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "support/account_commands.h"

namespace quillfen::reports {
namespace {

using cloud::Json;

// Reads T from the body and writes it straight back, showing which fields are required, what fills
// absent ones and how numbers are normalised; returns nullopt when the reading fails.
template <class T>
std::optional<std::string> round_trip(std::string_view body) {
  auto read = json::read<T>(body);
  if (!read) return std::nullopt;
  return json::write(*read).dump();
}

// MonthlyReport writes absent fields as null and returns space_freed_mb as 12.0, while the other
// records default counts to 0 and lists to []. money_saved_cents must be whole, and confidence is
// rounded to single precision, so 0.123456789123 becomes 0.12345679. times_used must fit an
// unsigned 32-bit value, so -1 and 4294967296 fail. A tag needs its name, a skill its key and a
// first checkup its has_data, and checked_at comes back as written.
TEST(ReportRecords, PresenceRulesAndNumberForms) {
  const struct {
    const char* name;
    std::optional<std::string> written;
    std::optional<std::string> expected;  // none: the reading fails
  } cases[] = {
      {"empty monthly report", round_trip<MonthlyReport>("{}"),
       R"({"month":"","devices_count":null,"total_repairs":null,"treatments_count":null,"space_freed_mb":null,)"
       R"("boot_saved_seconds":null,"top_actions":null,"by_device":null,"threats_blocked":null,)"
       R"("money_saved_cents":null,"money_saved_basis":null})"},
      {"monthly lists present", round_trip<MonthlyReport>(R"({"top_actions":[],"by_device":[{"repairs":2}],"space_freed_mb":12})"),
       R"({"month":"","devices_count":null,"total_repairs":null,"treatments_count":null,"space_freed_mb":12.0,)"
       R"("boot_saved_seconds":null,"top_actions":[],"by_device":[{"device_id":"","device_name":null,"repairs":2,)"
       R"("space_freed_mb":null}],"threats_blocked":null,"money_saved_cents":null,"money_saved_basis":null})"},
      {"money as a fraction", round_trip<MonthlyReport>(R"({"money_saved_cents":12.5})"), std::nullopt},
      {"empty metrics", round_trip<VaskMetrics>("{}"),
       R"({"total_experiences":0,"first_try_success_rate":null,"avg_resolution_seconds":null,"skills_learned":0,)"
       R"("skill_reuse_count":0,"top_symptom_tags":[]})"},
      {"a tag without its name", round_trip<VaskMetrics>(R"({"top_symptom_tags":[{"count":3}]})"), std::nullopt},
      {"empty value ledger", round_trip<ValueLedger>("{}"),
       R"({"month":"","handled":0,"fixed":0,"skills_learned":0,"hours_saved_estimate":null})"},
      {"empty skills summary", round_trip<SkillsSummary>("{}"), R"({"learned_count":0,"skills":[],"top_improvement":null})"},
      {"a skill", round_trip<SkillsSummary>(R"({"skills":[{"skill_key":"dns","confidence":0.1,"symptom_tags":["net"]}]})"),
       R"({"learned_count":0,"skills":[{"skill_key":"dns","confidence":0.1,"times_used":0,"symptom_tags":["net"],)"
       R"("status":""}],"top_improvement":null})"},
      {"a confidence beyond single precision",
       round_trip<SkillsSummary>(R"({"skills":[{"skill_key":"k","confidence":0.123456789123}]})"),
       R"({"learned_count":0,"skills":[{"skill_key":"k","confidence":0.12345679,"times_used":0,"symptom_tags":[],)"
       R"("status":""}],"top_improvement":null})"},
      {"times used negative", round_trip<SkillsSummary>(R"({"skills":[{"skill_key":"k","times_used":-1}]})"), std::nullopt},
      {"times used beyond 32 bits", round_trip<SkillsSummary>(R"({"skills":[{"skill_key":"k","times_used":4294967296}]})"),
       std::nullopt},
      {"a skill without its key", round_trip<SkillsSummary>(R"({"skills":[{"times_used":1}]})"), std::nullopt},
      {"empty first checkup", round_trip<FirstCheckup>("{}"), std::nullopt},
      {"first checkup without data", round_trip<FirstCheckup>(R"({"has_data":false})"),
       R"({"has_data":false,"device_id":null,"device_name":null,"checked_at":null,"metrics":null})"},
      {"first checkup with empty metrics",
       round_trip<FirstCheckup>(R"({"has_data":true,"checked_at":{"at":[1,"x"]},"metrics":{}})"),
       R"({"has_data":true,"device_id":null,"device_name":null,"checked_at":{"at":[1,"x"]},"metrics":)"
       R"({"boot_seconds_before":null,"boot_seconds_after":null,"space_freed_mb":null,"startup_items_cleaned":null,)"
       R"("repairs_count":null}})"},
      {"first checkup without has_data", round_trip<FirstCheckup>(R"({"device_id":"d","metrics":{}})"), std::nullopt},
  };
  // Each case's value was computed when the table was built; only the comparison happens here.
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;
}

using ReportCommands = testing::AccountCommandTest;

// For each command the cloud answers a good body, an undecodable one and a 502, in that order, and
// each call takes the next answer.
TEST_F(ReportCommands, EachReportIsReadFromItsPathWithItsLabel) {
  const struct {
    const char* command;
    const char* path;
    const char* good;
    // The good body after a read and write, with defaults filled; for the passed-through radar and
    // wow reports it equals the body.
    std::string written;
    const char* bad;  // a body that does not decode
    // Prefix of the decoding error; the decoder's own text must follow it.
    const char* label;
  } cases[] = {
      {"get_vask_metrics", "/api/v1/me/vask/metrics", R"({"total_experiences":5,"first_try_success_rate":0.8})",
       R"({"total_experiences":5,"first_try_success_rate":0.8,"avg_resolution_seconds":null,"skills_learned":0,)"
       R"("skill_reuse_count":0,"top_symptom_tags":[]})",
       R"({"top_symptom_tags":[{"count":1}]})", "成绩单解析失败: "},
      {"get_vask_value_ledger", "/api/v1/me/vask/value-ledger", R"({"month":"2026-11","fixed":3})",
       R"({"month":"2026-11","handled":0,"fixed":3,"skills_learned":0,"hours_saved_estimate":null})", "<html>",
       "价值账本解析失败: "},
      {"get_wow_first_checkup", "/api/v1/wow/first-checkup", R"({"has_data":false})",
       R"({"has_data":false,"device_id":null,"device_name":null,"checked_at":null,"metrics":null})", "{}",
       "首检对比解析失败: "},
      {"get_wow_monthly_report", "/api/v1/wow/monthly-report", R"({"month":"2026-11"})",
       R"({"month":"2026-11","devices_count":null,"total_repairs":null,"treatments_count":null,"space_freed_mb":null,)"
       R"("boot_saved_seconds":null,"top_actions":null,"by_device":null,"threats_blocked":null,)"
       R"("money_saved_cents":null,"money_saved_basis":null})",
       R"({"money_saved_cents":1.5})", "月报解析失败: "},
      {"get_wow_health_radar", "/api/v1/wow/health-radar", R"({"z":1,"a":[true,null]})", R"({"z":1,"a":[true,null]})",
       "radar", "健康雷达解析失败: "},
      {"get_wow_reports", "/api/v1/wow/reports", R"([{"type":"weekly"}])", R"([{"type":"weekly"}])", "", "wow 卡片解析失败: "},
  };
  for (const auto& c : cases) {
    cloud.script("GET", c.path,
                 {{.body = c.good}, {.body = c.bad}, {.status = 502, .body = R"({"detail":"上游超时"})"}});
    const auto good = result_of(c.command);
    ASSERT_TRUE(good) << c.command << ": " << good.error();
    EXPECT_EQ(good->dump(), c.written) << c.command;
    const auto bad = result_of(c.command);
    ASSERT_FALSE(bad) << c.command;
    EXPECT_TRUE(bad.error().starts_with(c.label)) << c.command << ": " << bad.error();
    EXPECT_GT(bad.error().size(), std::string_view(c.label).size()) << c.command << ": the reader's words follow";
    // An error status with a JSON detail becomes the detail followed by the status code and reason
    // in full-width parentheses.
    EXPECT_EQ(result_of(c.command), std::unexpected("上游超时（502 Bad Gateway）")) << c.command;

    const auto sent = cloud.requests_to("GET", c.path);
    // All three calls reach the same path, and the first carries the account token.
    ASSERT_EQ(sent.size(), 3u) << c.command;
    EXPECT_EQ(sent[0].target, c.path) << c.command;
    EXPECT_EQ(sent[0].header("Authorization"), fmt::format("Bearer {}", testing::kSampleAccountToken)) << c.command;
  }
}

// Passed-through answers keep any JSON shape, scalars and null included.
TEST_F(ReportCommands, APassedThroughAnswerKeepsItsShape) {
  for (const char* body : {"[1,2]", R"({"items":[]})", "42", "\"text\"", "null"}) {
    cloud.script("GET", "/api/v1/wow/health-radar", {{.body = body}});
    EXPECT_EQ(result_of("get_wow_health_radar"), Json::parse(body)) << body;
  }
}

// The month is left out when absent, null or empty. Any other string is sent untrimmed and
// percent-encoded, so &, = and # cannot add parameters. A number is refused before any request is
// made.
TEST_F(ReportCommands, TheMonthIsSentAsGivenOrNotAtAll) {
  // One scripted answer serves every request in this test.
  cloud.script("GET", "/api/v1/wow/monthly-report", {{.body = "{}"}});
  const struct {
    const char* name;
    Json args;
    const char* target;
  } cases[] = {
      {"absent", Json::object(), "/api/v1/wow/monthly-report"},
      {"null", {{"month", nullptr}}, "/api/v1/wow/monthly-report"},
      {"empty", {{"month", ""}}, "/api/v1/wow/monthly-report"},
      {"blank, not trimmed", {{"month", " "}}, "/api/v1/wow/monthly-report?month=%20"},
      {"a month", {{"month", "2026-11"}}, "/api/v1/wow/monthly-report?month=2026-11"},
      {"spaces around", {{"month", " 2026-11 "}}, "/api/v1/wow/monthly-report?month=%202026-11%20"},
      {"a query smuggled in", {{"month", "2026-11&admin=1#x"}}, "/api/v1/wow/monthly-report?month=2026-11%26admin%3D1%23x"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(result_of("get_wow_monthly_report", c.args)) << c.name;
    EXPECT_EQ(cloud.requests().back().target, c.target) << c.name;
  }
  const auto refused = result_of("get_wow_monthly_report", {{"month", 202611}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("invalid args `month` for command `get_wow_monthly_report`: ")) << refused.error();
  // Seven requests, one per case, show the refused call sent nothing.
  EXPECT_EQ(cloud.requests().size(), std::size(cases));
}

// A 401 makes the command renew the account token with one refresh call and retry once with the
// new token. A second 401 ends with a sign-in-again message after exactly two GETs.
TEST_F(ReportCommands, ARefusedTokenIsRenewedOnceThenTheRefusalIsTheError) {
  cloud.script("POST", "/api/v1/identity/account/refresh",
               {{.body = R"({"account_id":"acc-1","account_token":"account-token-NEW2"})"}});
  cloud.script("GET", "/api/v1/me/vask/value-ledger", {{.status = 401, .body = ""}, {.body = R"({"handled":4})"}});
  EXPECT_EQ(result_of("get_vask_value_ledger")->at("handled"), 4);
  const auto sent = cloud.requests_to("GET", "/api/v1/me/vask/value-ledger");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer account-token-NEW2");

  cloud.script("GET", "/api/v1/wow/reports", {{.status = 401, .body = ""}});
  EXPECT_EQ(result_of("get_wow_reports"),
            std::unexpected("账号凭证已过期或失效，请重新用手机号 + 验证码登录后再查看"));
  EXPECT_EQ(cloud.requests_to("GET", "/api/v1/wow/reports").size(), 2u);
}

// The home page asks for several reports at once; each is answered on its own.
TEST_F(ReportCommands, SeveralReportsAtOnceAreEachServed) {
  using namespace std::chrono_literals;
  cloud.script("GET", "/api/v1/me/vask/metrics", {{.body = R"({"total_experiences":1})", .delay = 200ms}});
  cloud.script("GET", "/api/v1/me/vask/value-ledger", {{.body = R"({"handled":2})"}});
  cloud.script("GET", "/api/v1/wow/reports", {{.body = "[3]"}});
  cloud.script("GET", "/api/v1/wow/health-radar", {{.status = 500, .body = ""}});
  std::vector<std::future<std::expected<Json, std::string>>> answers;
  for (const char* command : {"get_vask_metrics", "get_vask_value_ledger", "get_wow_reports", "get_wow_health_radar"}) {
    answers.push_back(std::async(std::launch::async, [this, command] { return result_of(command); }));
  }
  EXPECT_EQ(answers[0].get()->at("total_experiences"), 1);
  EXPECT_EQ(answers[1].get()->at("handled"), 2);
  EXPECT_EQ(answers[2].get(), Json::parse("[3]"));
  EXPECT_EQ(answers[3].get(), std::unexpected("服务端错误 500 Internal Server Error"));
}

// The skills summary is the device's own: asked with the device token, whatever the page passes.
TEST_F(ReportCommands, SkillsSummaryIsAskedWithTheDeviceToken) {
  // Four answers in order: a full summary, an empty one filled with defaults, a 503, and a
  // negative learned_count that fails to decode. This command's errors use different, English
  // wording.
  cloud.script("GET", "/api/home/skills/summary",
               {{.body = R"({"learned_count":2,"top_improvement":"开机时间","skills":[{"skill_key":"pc.clean.temp",)"
                         R"("confidence":0.8,"times_used":5,"symptom_tags":["卡顿","空间不足"],"status":"active"},)"
                         R"({"skill_key":"pc.startup.trim"}]})"},
                {.body = "{}"},
                {.status = 503, .body = R"({"detail":"busy"})"},
                {.body = R"({"learned_count":-1})"}});
  // The hardwareId argument leaves the request unchanged. A skill missing fields gets confidence
  // 0.0, times_used 0, no tags and an empty status.
  EXPECT_EQ(value_of("get_skills_summary", {{"hardwareId", "someone-else"}}),
            Json::parse(R"({"learned_count":2,"skills":[{"skill_key":"pc.clean.temp","confidence":0.8,"times_used":5,)"
                        R"("symptom_tags":["卡顿","空间不足"],"status":"active"},{"skill_key":"pc.startup.trim",)"
                        R"("confidence":0.0,"times_used":0,"symptom_tags":[],"status":""}],"top_improvement":"开机时间"})"));
  EXPECT_EQ(value_of("get_skills_summary"),
            Json::parse(R"({"learned_count":0,"skills":[],"top_improvement":null})"));
  EXPECT_EQ(error_of("get_skills_summary"), "server returned 503 Service Unavailable");
  EXPECT_EQ(error_of("get_skills_summary"), "error decoding response body");

  const auto sent = cloud.requests_to("GET", "/api/home/skills/summary");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].target, "/api/home/skills/summary");
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + testing::kSampleDeviceToken);
}

}  // namespace
}  // namespace quillfen::reports

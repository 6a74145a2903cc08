/*
 * Tests the referral record's JSON shape and the two referral commands against a scripted cloud.
 * The record needs both counts as non-negative integers. It may leave out the reward, which is
 * then written as 0.0, but a null reward is refused. The commands send the account token as a
 * Bearer header and turn an error answer into its detail plus the HTTP status. A body of the wrong
 * shape becomes a labelled decoding error.
 */
#include "referral.h"

#include <gtest/gtest.h>

#include "support/account_commands.h"

namespace quillfen::referral {
namespace {

using cloud::Json;
using testing::ScriptedAnswer;

// The endpoints that the scripted cloud answers and whose recorded requests are inspected.
constexpr const char* kMinePath = "/api/v1/billing/referral/mine";
constexpr const char* kBindPath = "/api/v1/billing/referral/bind";

TEST(ReferralRecord, TheCountsAreRequiredAndTheRewardDefaultsToZero) {
  // A count written as 1.0 is refused even though it is whole, while the largest 64-bit value is
  // kept exactly. A whole reward of 15 is written back as 15.0, and output keys follow a fixed
  // order whatever the input order.
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> written;
  } cases[] = {
      {"codes and counts only", R"({"invite_code":"AB12","registered_count":3,"first_pay_count":1})",
       R"({"invite_code":"AB12","registered_count":3,"first_pay_count":1,"reward_total":0.0})"},
      {"a whole reward", R"({"reward_total":15,"first_pay_count":0,"registered_count":18446744073709551615,"invite_code":""})",
       R"({"invite_code":"","registered_count":18446744073709551615,"first_pay_count":0,"reward_total":15.0})"},
      {"no registered count", R"({"invite_code":"AB12","first_pay_count":1})", std::nullopt},
      {"no first-pay count", R"({"invite_code":"AB12","registered_count":1})", std::nullopt},
      {"a negative count", R"({"invite_code":"AB12","registered_count":-1,"first_pay_count":1})", std::nullopt},
      {"a fractional count", R"({"invite_code":"AB12","registered_count":1.0,"first_pay_count":1})", std::nullopt},
      {"reward sent as null", R"({"invite_code":"AB12","registered_count":1,"first_pay_count":1,"reward_total":null})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto mine = json::read<ReferralMine>(c.body);
    if (c.written) {
      ASSERT_TRUE(mine) << c.name << ": " << mine.error();
      EXPECT_EQ(json::write(*mine).dump(), *c.written) << c.name;
    } else {
      EXPECT_FALSE(mine) << c.name;
    }
  }
}

using ReferralCommands = testing::AccountCommandTest;

TEST_F(ReferralCommands, MineIsReadWithTheAccountTokenAndABadShapeIsLabelled) {
  // The four answers are consumed in order, one per call below: a full record, one missing a
  // count, text that is not JSON, and a 404 carrying a detail.
  cloud.script("GET", kMinePath,
               {{.body = R"({"invite_code":"AB12","registered_count":2,"first_pay_count":1,"reward_total":9.5})"},
                {.body = R"({"invite_code":"AB12","registered_count":2})"},
                {.body = "not json"},
                {.status = 404, .body = R"({"detail":"未开通"})"}});
  EXPECT_EQ(result_of("get_referral_mine")->dump(),
            R"({"invite_code":"AB12","registered_count":2,"first_pay_count":1,"reward_total":9.5})");
  // A record missing a required count and text that is not JSON both give the same labelled
  // decoding error.
  EXPECT_EQ(result_of("get_referral_mine"), std::unexpected("邀请信息解析失败: error decoding response body"));
  EXPECT_EQ(result_of("get_referral_mine"), std::unexpected("邀请信息解析失败: error decoding response body"));
  // An error status yields the server's detail followed by the status code and reason in
  // full-width parentheses.
  EXPECT_EQ(result_of("get_referral_mine"), std::unexpected("未开通（404 Not Found）"));
  const auto sent = cloud.requests_to("GET", kMinePath);
  ASSERT_EQ(sent.size(), 4u);
  // Every request, the failing ones included, went out; the first shows the account token sent as
  // a Bearer header.
  EXPECT_EQ(sent[0].header("Authorization"), fmt::format("Bearer {}", testing::kSampleAccountToken));
}

TEST_F(ReferralCommands, BindSendsTheCodeAsGivenAndAnswersNull) {
  cloud.script("POST", kBindPath, {{.body = "not read"}, {.status = 400, .body = R"({"detail":"邀请码无效"})"}});
  // The invite code is sent untrimmed, the success body is never parsed, and the command's result
  // is JSON null.
  EXPECT_EQ(result_of("bind_referral_code", {{"inviteCode", " ab12 "}}), Json(nullptr));
  EXPECT_EQ(result_of("bind_referral_code", {{"inviteCode", "zz"}}), std::unexpected("邀请码无效（400 Bad Request）"));
  const auto sent = cloud.requests_to("POST", kBindPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"invite_code":" ab12 "})");
  EXPECT_EQ(sent[0].header("Authorization"), fmt::format("Bearer {}", testing::kSampleAccountToken));
  // A call without inviteCode fails argument checking before any request, as the unchanged request
  // count below shows.
  EXPECT_EQ(result_of("bind_referral_code"),
            std::unexpected("invalid args `inviteCode` for command `bind_referral_code`: command bind_referral_code "
                            "missing required key inviteCode"));
  EXPECT_EQ(cloud.requests_to("POST", kBindPath).size(), 2u);
}

}  // namespace
}  // namespace quillfen::referral

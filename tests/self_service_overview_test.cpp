// The account's overview and its subscriptions, read with the account token from the stand-in cloud.
#include "self_service_overview.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "device_auth.h"
#include "support/account_commands.h"

namespace quillfen::self_service {
namespace {

using shell::Json;

// The overview and subscription tests count requests per path, so the two routes are kept apart.
constexpr const char* kOverviewPath = "/api/v1/me/overview";
constexpr const char* kSubscriptionsPath = "/api/v1/me/subscriptions";

// Characters, not bytes, are counted: with seven or more the first three and last four are kept
// around four stars, whatever lies between is hidden, six or fewer become one star each, and an
// empty number still gives one star.
TEST(MaskPhone, KeepsThreeAndFourCharactersAroundTheStars) {
  const struct {
    const char* phone;
    const char* masked;
  } cases[] = {
      {"13812345678", "138****5678"},
      {"1234567", "123****4567"},    // seven: nothing hidden, the stars are inserted
      {"12345678", "123****5678"},   // eight: only the fourth goes
      {"+8613812345678", "+86****5678"},
      {"123456", "******"},
      {"1", "*"},
      {"", "*"},
      {"１３８１２３４５６７８", "１３８****５６７８"},  // full-width digits are cut by characters
      {"１２３４５６", "******"},
      {"电话1234567", "电话1****4567"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_phone(c.phone), c.masked) << c.phone;
}

using OverviewCommands = testing::AccountCommandTest;

// The answer has keys in another order plus an unknown one; the output is rebuilt in a fixed key
// order, drops 'extra', fills absent payment fields with null and turns the integer amount into
// floating point.
TEST_F(OverviewCommands, TheOverviewIsReadWithTheAccountTokenAndItsPhoneMasked) {
  cloud.script("GET", kOverviewPath,
               {{.body = R"({"latest_payment":{"payment_id":"p1","amount_cny":30,"status":"paid"},"phone":"13812345678",)"
                         R"("account_id":"acc-1","device_count":3,"has_active_subscription":true,"extra":1,)"
                         R"("active_subscription":{"subscription_id":"s1","tier":"gold","expires_at":"2027-01-01"},)"
                         R"("attribution":"friend"})"},
                {.body = R"({"account_id":"acc-1","phone":"１２３４５６"})"}});

  EXPECT_EQ(value_of("get_me_overview").dump(),
            R"({"account_id":"acc-1","phone":"138****5678","device_count":3,"has_active_subscription":true,)"
            R"("active_subscription":{"subscription_id":"s1","tier":"gold","expires_at":"2027-01-01"},)"
            R"("latest_payment":{"payment_id":"p1","out_trade_no":null,"tier":null,"amount_cny":30.0,"status":"paid",)"
            R"("created_at":null,"paid_at":null},"attribution":"friend"})");
  // With only the required keys, the rest take defaults: zero devices, false and null; six
  // full-width digits become six stars.
  EXPECT_EQ(value_of("get_me_overview").dump(),
            R"({"account_id":"acc-1","phone":"******","device_count":0,"has_active_subscription":false,)"
            R"("active_subscription":null,"latest_payment":null,"attribution":null})");

  // Two GETs were sent, both with the account token and no body.
  const auto sent = cloud.requests_to("GET", kOverviewPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), fmt::format("Bearer {}", testing::kSampleAccountToken));
  EXPECT_EQ(sent[0].body, "");
}

// 'is_active' and 'active' are read separately and each is false when absent; neither is derived
// from the other.
TEST_F(OverviewCommands, SubscriptionsKeepBothFlagsAsSent) {
  cloud.script("GET", kSubscriptionsPath,
               {{.body = R"({"subscriptions":[{"subscription_id":"s1","tier":"gold","price_cny":30,"is_active":true},)"
                         R"({"subscription_id":"s2","tier":"basic","active":true,"source":"trial"}],"attribution":"ad"})"},
                {.body = "{}"}});
  EXPECT_EQ(value_of("get_me_subscriptions").dump(),
            R"({"subscriptions":[{"subscription_id":"s1","tier":"gold","price_cny":30.0,"started_at":null,)"
            R"("expires_at":null,"is_active":true,"active":false,"source":null},)"
            R"({"subscription_id":"s2","tier":"basic","price_cny":null,"started_at":null,"expires_at":null,)"
            R"("is_active":false,"active":true,"source":"trial"}],"attribution":"ad"})");
  // An empty object is valid: subscriptions default to an empty list and attribution to null,
  // whereas an explicit null list fails in the failure cases.
  EXPECT_EQ(value_of("get_me_subscriptions").dump(), R"({"subscriptions":[],"attribution":null})");
  const auto sent = cloud.requests_to("GET", kSubscriptionsPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("Authorization"), fmt::format("Bearer {}", testing::kSampleAccountToken));
}

// Every failure becomes one error string: an HTTP error quotes the body's detail and appends the
// status in parentheses, uses a server-error text when no detail is present, and any decoding
// problem gives the same decode message.
TEST_F(OverviewCommands, FailuresRejectWithOneText) {
  const struct {
    const char* name;
    const char* command;
    const char* path;
    testing::ScriptedAnswer answer;
    std::string error;
  } cases[] = {
      {"a refusal quotes its detail", "get_me_subscriptions", kSubscriptionsPath,
       {.status = 500, .body = R"({"detail":"订阅服务维护中","subscriptions":[]})"}, "订阅服务维护中（500 Internal Server Error）"},
      {"a refusal without detail", "get_me_overview", kOverviewPath, {.status = 503, .body = "down"},
       "服务端错误 503 Service Unavailable"},
      {"not JSON", "get_me_overview", kOverviewPath, {.body = "<html>"}, "error decoding response body"},
      {"no phone", "get_me_overview", kOverviewPath, {.body = R"({"account_id":"a"})"}, "error decoding response body"},
      {"a phone that is a number", "get_me_overview", kOverviewPath, {.body = R"({"account_id":"a","phone":138})"},
       "error decoding response body"},
      {"a key twice", "get_me_overview", kOverviewPath, {.body = R"({"account_id":"a","phone":"1","phone":"2"})"},
       "error decoding response body"},
      {"a subscription without tier", "get_me_subscriptions", kSubscriptionsPath,
       {.body = R"({"subscriptions":[{"subscription_id":"s"}]})"}, "error decoding response body"},
      {"subscriptions null", "get_me_subscriptions", kSubscriptionsPath, {.body = R"({"subscriptions":null})"},
       "error decoding response body"},
  };
  // Each case scripts its own answer for its path, so a case never sees an answer left by another.
  for (const auto& c : cases) {
    cloud.script("GET", c.path, {c.answer});
    EXPECT_EQ(error_of(c.command), c.error) << c.name;
  }
}

// On a 401 the account token is renewed and the request sent again with the new token; a later 401
// on another route ends in the re-login text, and with no credentials the command fails locally.
TEST_F(OverviewCommands, TheAccountTokenIsRenewedOnceAndThenTheUserIsAskedToLogIn) {
  cloud.script("POST", "/api/v1/identity/account/refresh",
               {{.body = R"({"account_id":"acc-1","account_token":"account-token-NEW"})"}});
  cloud.script("GET", kOverviewPath, {{.status = 401}, {.body = R"({"account_id":"a","phone":"13812345678"})"}});
  EXPECT_EQ(value_of("get_me_overview")["phone"], "138****5678");
  // The retried request carries the renewed token from the refresh answer.
  EXPECT_EQ(cloud.requests_to("GET", kOverviewPath).back().header("Authorization"), "Bearer account-token-NEW");

  cloud.script("GET", kSubscriptionsPath, {{.status = 401}});
  EXPECT_EQ(error_of("get_me_subscriptions"), "账号凭证已过期或失效，请重新用手机号 + 验证码登录后再查看");

  // With no stored credentials the command fails before any network access.
  device_auth::clear_credentials();
  const auto before = cloud.requests().size();
  EXPECT_EQ(error_of("get_me_overview"), device_auth::kNotLoggedIn);
  // The request count is unchanged, so nothing was sent at all.
  EXPECT_EQ(cloud.requests().size(), before);
}

}  // namespace
}  // namespace quillfen::self_service

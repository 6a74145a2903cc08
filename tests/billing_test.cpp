#include "billing.h"

#include <atomic>

#include <gtest/gtest.h>

#include "device_auth.h"
#include "self_service.h"
#include "support/log_capture.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"

namespace quillfen::billing {
namespace {

using cloud::Json;

struct OutcomeCase {
  const char* name;
  long status;
  std::string body;
  std::expected<PurchaseOutcome, std::string> expected;
};

PurchaseOutcome refused(std::string detail) {
  return {.ok = false, .insufficient_balance = true, .detail = std::move(detail)};
}
PurchaseOutcome placed(std::optional<Json> data) { return {.ok = true, .data = std::move(data)}; }

TEST(PurchaseOutcomeTest, ReadFromTheAnswer) {
  const OutcomeCase cases[] = {
      {"402 with a text detail", 402, R"({"detail":"余额不足"})", refused("余额不足")},
      {"402 text with escaped quotes", 402, R"({"detail":"say \"hi\""})", refused(R"(say "hi")")},
      {"402 text that is all quoted", 402, R"({"detail":"\"VIP\""})", refused(R"("VIP")")},
      {"402 text with a backslash", 402, R"({"detail":"C:\\wallet\n2"})", refused("C:\\wallet\n2")},
      {"402 empty text", 402, R"({"detail":""})", refused("")},
      {"402 number", 402, R"({"detail":12})", refused("12")},
      {"402 object", 402, R"({"detail":{"need":30,"have":"5"}})", refused(R"({"need":30,"have":"5"})")},
      {"402 empty body", 402, "", refused("余额不足，请先充值")},
      {"402 without detail", 402, R"({"message":"x"})", refused("余额不足，请先充值")},
      {"402 not JSON", 402, "<html>Payment Required</html>", refused("余额不足，请先充值")},
      {"402 an array", 402, R"([{"detail":"x"}])", refused("余额不足，请先充值")},
      {"200 empty object", 200, "{}", placed(Json::object())},
      {"201 order", 201, R"({"order_id":"o-1","paid_cny":30})", placed(Json::parse(R"({"order_id":"o-1","paid_cny":30})"))},
      {"299 null", 299, "null", placed(Json(nullptr))},
      {"409", 409, R"({"detail":"订单已存在"})", std::unexpected("订单已存在（409 Conflict）")},
      {"500 without detail", 500, "", std::unexpected("服务端错误 500 Internal Server Error")},
      {"302", 302, "", std::unexpected("服务端错误 302 Found")},
      {"199", 199, "{}", std::unexpected("服务端错误 199 <unknown status code>")},
      {"300", 300, "{}", std::unexpected("服务端错误 300 Multiple Choices")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_purchase_outcome(cloud::Response{.status = c.status, .body = c.body}), c.expected) << c.name;
  }
}

TEST(PurchaseOutcomeTest, APlacedOrderWithAnUnreadableAnswerIsStillPlaced) {
  const struct {
    long status;
    std::string body;
  } cases[] = {{200, ""}, {204, ""}, {201, "<html>ok</html>"}, {200, R"({"order_id":)"}};
  for (const auto& c : cases) {
    testing::LogCapture log;
    EXPECT_EQ(read_purchase_outcome(cloud::Response{.status = c.status, .body = c.body}), placed(std::nullopt))
        << c.status << " " << c.body;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.body;
    EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(kTarget), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("order placed"), std::string::npos) << lines[0];
  }
}

TEST(PurchaseOutcomeTest, WrittenWithAllFourKeysInOrder) {
  EXPECT_EQ(json::write(refused("余额不足")).dump(),
            R"({"ok":false,"insufficient_balance":true,"detail":"余额不足","data":null})");
  EXPECT_EQ(json::write(placed(Json::parse(R"({"z":1,"a":[2]})"))).dump(),
            R"({"ok":true,"insufficient_balance":false,"detail":"","data":{"z":1,"a":[2]}})");
  EXPECT_EQ(json::write(placed(std::nullopt)).dump(),
            R"({"ok":true,"insufficient_balance":false,"detail":"","data":null})");
}

TEST(PurchaseBody, KeysInAscendingOrderAndTheBlankPeriodLeftOut) {
  const struct {
    const char* name;
    std::optional<std::string> period;
    std::string expected;
  } cases[] = {
      {"no period", std::nullopt, R"({"device_id":"dev-1","service_key":"guard"})"},
      {"empty", "", R"({"device_id":"dev-1","service_key":"guard"})"},
      {"three spaces", "   ", R"({"device_id":"dev-1","service_key":"guard"})"},
      {"tabs and newlines", "\t\r\n", R"({"device_id":"dev-1","service_key":"guard"})"},
      {"full-width spaces", "\u3000\u3000", R"({"device_id":"dev-1","service_key":"guard"})"},
      {"plain", "monthly", R"({"device_id":"dev-1","period":"monthly","service_key":"guard"})"},
      {"surrounding spaces", " monthly ", R"({"device_id":"dev-1","period":"monthly","service_key":"guard"})"},
      {"inner space kept", "\t3 months\n", R"({"device_id":"dev-1","period":"3 months","service_key":"guard"})"},
      {"full-width around", "\u3000yearly\u00A0", R"({"device_id":"dev-1","period":"yearly","service_key":"guard"})"},
      {"non-blank text", "年付", R"({"device_id":"dev-1","period":"年付","service_key":"guard"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_purchase_body("guard", c.period, "dev-1").dump(), c.expected) << c.name;
}

// One order end to end: the built body goes out through the account request, the 402 comes back as an outcome.
TEST(PurchaseOutcomeTest, AnOrderTheWalletCannotCoverThroughTheCloud) {
  testing::TempDataFolder data;
  testing::StandInCloud cloud;
  constexpr std::int64_t kNow = 1'800'000'000;
  auto host = platform::host();
  auto env = host.env;
  host.env = [&](std::string_view name) -> std::optional<std::string> {
    return name == "HOME_API_BASE" ? std::optional(cloud.base_url()) : env(name);
  };
  host.now_unix = [] { return kNow; };
  const platform::ScopedHost scoped(host);
  const std::string hardware_id = "0123456789abcdef0123456789abcdef";
  {
    const std::scoped_lock guard(device_auth::credentials_lock());
    ASSERT_TRUE(device_auth::save_credentials({.account_id = "acc-1",
                                               .account_token = "account-token-1",
                                               .account_token_expires_at = kNow + 3600,
                                               .device_id = "dev-1",
                                               .device_token = "device-token-1",
                                               .hardware_id = hardware_id,
                                               .expires_at = kNow + 86400}));
  }
  cloud.script("POST", "/api/v1/billing/purchase", {{.status = 402, .body = R"({"detail":"钱包余额 5 元，需 30 元"})"}});

  const auto answer = self_service::account_post_json(hardware_id, "/api/v1/billing/purchase",
                                                      build_purchase_body("guard", " monthly ", "dev-1"));

  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(read_purchase_outcome(*answer), refused("钱包余额 5 元，需 30 元"));
  const auto sent = cloud.requests_to("POST", "/api/v1/billing/purchase");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"device_id":"dev-1","period":"monthly","service_key":"guard"})");
}

}  // namespace
}  // namespace quillfen::billing

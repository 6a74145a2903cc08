/*
 * Checks the wallet side of the client: how a purchase answer's status and body become an outcome
 * or an error text, how purchase bodies and wallet records are written and read, how whole days
 * since a purchase are counted for the refund rule, and how each wallet command turns its
 * arguments into one request to the cloud. The free tests call the billing functions directly. The
 * WalletCommands tests go through the AccountCommandTest fixture: its result_of runs a named
 * command, and its cloud answers from per-path scripts and records every request with its target,
 * headers and body. A path's scripted answers are handed out in order, so each test scripts a path
 * before the calls that read it. Many tests end by counting the recorded requests, to show that
 * refused arguments never reach the network.
 */
#include "billing.h"

#include <atomic>

#include <gtest/gtest.h>

#include "device_auth.h"
#include "platform/platform.h"
#include "self_service.h"
#include "support/account_commands.h"
#include "support/log_capture.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"

namespace quillfen::billing {
namespace {

using cloud::Json;

// One read_purchase_outcome case: the answer's status and body, and either the expected outcome or
// the expected error text.
struct OutcomeCase {
  const char* name;
  long status;
  std::string body;
  std::expected<PurchaseOutcome, std::string> expected;
};

// A 402 outcome as the reader builds it: not ok, insufficient balance set, with the detail text
// and no data.
PurchaseOutcome refused(std::string detail) {
  return {.ok = false, .insufficient_balance = true, .detail = std::move(detail)};
}
// A 2xx outcome: ok, with the answer's parsed body as data, or none.
PurchaseOutcome placed(std::optional<Json> data) { return {.ok = true, .data = std::move(data)}; }

// The cases trace the reader. Status 402 always gives refused. A string detail is unescaped, and
// any other detail becomes its compact JSON, so 12 gives "12" and an object gives its dump. An
// empty, non-JSON, array or detail-less body takes the fixed default text. Statuses 200 to 299
// give placed with the parsed body, even null. Any other status is an error: a detail becomes the
// detail followed by the status and its reason in full-width brackets; otherwise the text is the
// fixed prefix with the code and reason, and 199 gets <unknown status code>.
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

// A 2xx whose body cannot be parsed, including an empty or truncated one, still counts as placed,
// just without data. It logs exactly one warning naming kTarget and saying the order was placed.
TEST(PurchaseOutcomeTest, APlacedOrderWithAnUnreadableAnswerIsStillPlaced) {
  const struct {
    long status;
    std::string body;
  } cases[] = {{200, ""}, {204, ""}, {201, "<html>ok</html>"}, {200, R"({"order_id":)"}};
  for (const auto& c : cases) {
    // A capture per case, so the one-line count holds for each answer on its own.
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

// The written form always has these four keys in this order. Absent data is written as null, and
// data keeps the key order it was parsed with, z before a.
TEST(PurchaseOutcomeTest, WrittenWithAllFourKeysInOrder) {
  EXPECT_EQ(json::write(refused("余额不足")).dump(),
            R"({"ok":false,"insufficient_balance":true,"detail":"余额不足","data":null})");
  EXPECT_EQ(json::write(placed(Json::parse(R"({"z":1,"a":[2]})"))).dump(),
            R"({"ok":true,"insufficient_balance":false,"detail":"","data":{"z":1,"a":[2]}})");
  EXPECT_EQ(json::write(placed(std::nullopt)).dump(),
            R"({"ok":true,"insufficient_balance":false,"detail":"","data":null})");
}

// The period is trimmed of whitespace at both ends, including ideographic and no-break spaces,
// while inner spaces are kept. A blank or absent period drops the key. Keys come out sorted:
// device_id, period, service_key.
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
  // Points the account requests at the scripted cloud. Every other variable still comes from the
  // real environment, captured as env.
  host.env = [&](std::string_view name) -> std::optional<std::string> {
    return name == "HOME_API_BASE" ? std::optional(cloud.base_url()) : env(name);
  };
  // A fixed clock, so the saved tokens, which expire an hour and a day after kNow, count as valid.
  host.now_unix = [] { return kNow; };
  const platform::ScopedHost scoped(host);
  const std::string hardware_id = "0123456789abcdef0123456789abcdef";
  {
    // Saved while holding the credentials lock, which this block releases before the request is
    // made.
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

  // A 402 still counts as an answer, not a transport error. Only the outcome reader turns it into
  // refused.
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(read_purchase_outcome(*answer), refused("钱包余额 5 元，需 30 元"));
  const auto sent = cloud.requests_to("POST", "/api/v1/billing/purchase");
  ASSERT_EQ(sent.size(), 1u);
  // On the wire the period is trimmed and the keys are sorted.
  EXPECT_EQ(sent[0].body, R"({"device_id":"dev-1","period":"monthly","service_key":"guard"})");
}

// ---- Wallet records ----

// The written form of a record read from `body`; none when the reading fails.
template <class T>
std::optional<std::string> round_trip(std::string_view body) {
  // A failed read gives no value, so a case that expects none is checking that the reader refused
  // the body.
  auto read = json::read<T>(body);
  if (!read) return std::nullopt;
  return json::write(*read).dump();
}

// The cases trace the readers' defaults and limits. Absent numbers become 0.0, and whole numbers
// are written as doubles, so 30 gives 30.0. Absent texts become "" and absent lists become [],
// while optional members stay null. b_features keeps false and keeps null as null. An empty
// next_tier fills its own defaults, unknown members are dropped, ids may be negative, and a total
// of 18446744073709551615 is kept exactly.
TEST(WalletRecords, AbsentMembersTakeTheirEmptyValuesAndNoneStaysNull) {
  const struct {
    const char* name;
    std::optional<std::string> written;
    std::optional<std::string> expected;  // none: the reading fails
  } cases[] = {
      {"empty overview", round_trip<BillingOverview>("{}"),
       R"({"balance":0.0,"reward_balance":0.0,"paid_balance":0.0,"spendable":0.0,"tier":"","tier_name":"",)"
       R"("discount":0.0,"cumulative_12m":0.0,"next_tier":null,"b_features":null})"},
      {"b_features false and an empty next tier",
       round_trip<BillingOverview>(R"({"b_features":false,"next_tier":{},"balance":30,"tier":"silver","unknown":[1]})"),
       R"({"balance":30.0,"reward_balance":0.0,"paid_balance":0.0,"spendable":0.0,"tier":"silver","tier_name":"",)"
       R"("discount":0.0,"cumulative_12m":0.0,"next_tier":{"tier":"","name":"","threshold":0.0,"gap":0.0},"b_features":false})"},
      {"b_features null", round_trip<BillingOverview>(R"({"b_features":null,"next_tier":null})"),
       R"({"balance":0.0,"reward_balance":0.0,"paid_balance":0.0,"spendable":0.0,"tier":"","tier_name":"",)"
       R"("discount":0.0,"cumulative_12m":0.0,"next_tier":null,"b_features":null})"},
      {"empty ledger", round_trip<LedgerResponse>("{}"), R"({"total":0,"page":0,"size":0,"items":[]})"},
      {"ledger entry", round_trip<LedgerResponse>(R"({"total":18446744073709551615,"items":[{"id":-12,"entry_type":"topup","amount":30}]})"),
       R"({"total":18446744073709551615,"page":0,"size":0,"items":[{"id":-12,"entry_type":"topup","amount":30.0,)"
       R"("balance_after":null,"note":null,"created_at":null}]})"},
      {"top-up", round_trip<TopupResult>(R"({"order_id":"o1","out_trade_no":"t1","amount":100,"status":"pending"})"),
       R"({"order_id":"o1","out_trade_no":"t1","amount":100.0,"status":"pending","pay_url":"","error":null})"},
      {"purchase without kind and status",
       round_trip<PurchasesResponse>(R"({"purchases":[{"id":"p1","service_key":"guard","paid_amount":9}]})"),
       R"({"purchases":[{"id":"p1","service_key":"guard","kind":"","period":null,"status":"","start_at":null,)"
       R"("end_at":null,"paid_amount":9.0}],"trials":[]})"},
      {"empty purchases", round_trip<PurchasesResponse>("{}"), R"({"purchases":[],"trials":[]})"},
      {"ledger id as text", round_trip<LedgerResponse>(R"({"items":[{"id":"12","entry_type":"topup","amount":1}]})"), std::nullopt},
      {"ledger entry without amount",
       round_trip<LedgerResponse>(R"({"items":[{"id":1,"entry_type":"topup"}]})"), std::nullopt},
      {"page beyond 32 bits", round_trip<LedgerResponse>(R"({"page":4294967296})"), std::nullopt},
      {"total negative", round_trip<LedgerResponse>(R"({"total":-1})"), std::nullopt},
      {"top-up without status though paid", round_trip<TopupResult>(R"({"order_id":"o1","out_trade_no":"t1","amount":1,"pay_url":"https://pay"})"), std::nullopt},
      {"trial without service key",
       round_trip<PurchasesResponse>(R"({"trials":[{"id":"t1"}]})"), std::nullopt},
      {"b_features as a number", round_trip<BillingOverview>(R"({"b_features":1})"), std::nullopt},
      {"defaulted tier sent as null", round_trip<BillingOverview>(R"({"tier":null})"), std::nullopt},
  };
  // The failing cases expect none: a text id, an absent ledger amount, a page past 32 bits, a
  // negative total, an absent top-up status or trial service key, a number for b_features, and
  // null for a defaulted text.
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;
  // The error of a failed read begins by naming the absent field in backticks.
  EXPECT_TRUE(json::read<TopupResult>(R"({"order_id":"o1","out_trade_no":"t1","amount":1})")
                  .error()
                  .starts_with("missing field `status`"));
}

// ---- Seven-day refund ----

TEST(RefundDays, WholeDaysNeitherWrapNorOverflow) {
  // Worked example: kNow - 8*kDay + 1 is 691201 seconds before now, which is 7 whole days, so days
  // are floored. A purchase after now gives 0 instead of wrapping. kMin saturates at the largest
  // 32-bit count instead of overflowing the difference. The epoch gives 1800000000 / 86400 =
  // 20833.
  constexpr std::int64_t kDay = 86400;
  constexpr std::int64_t kNow = 1'800'000'000;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    const char* name;
    std::int64_t purchase_at;
    std::int64_t now;
    std::uint32_t days;
  } cases[] = {
      {"now", kNow, kNow, 0},
      {"a second short of a day", kNow - kDay + 1, kNow, 0},
      {"seven days", kNow - 7 * kDay, kNow, 7},
      {"a second short of eight days", kNow - 8 * kDay + 1, kNow, 7},
      {"eight days", kNow - 8 * kDay, kNow, 8},
      {"a second in the future", kNow + 1, kNow, 0},
      {"two days in the future", kNow + 2 * kDay, kNow, 0},
      {"the latest time", kMax, kNow, 0},
      {"the earliest time", kMin, kNow, std::numeric_limits<std::uint32_t>::max()},
      {"the earliest time against a clock before the epoch", kMin, -5, std::numeric_limits<std::uint32_t>::max()},
      {"the latest time against a clock before the epoch", kMax, -5, 0},
      {"the epoch", 0, kNow, static_cast<std::uint32_t>(kNow / kDay)},
  };
  for (const auto& c : cases) EXPECT_EQ(days_since(c.purchase_at, c.now), c.days) << c.name;
}

using WalletCommands = testing::AccountCommandTest;

// Days are checked first. More than 7 days is refused with the day count even when a reinstall was
// used, as the ten-day case shows. Within 7 days, a reinstall refuses; otherwise the purchase is
// eligible. A future purchase counts as 0 days and is eligible, and kMin reports 4294967295 days.
TEST_F(WalletCommands, RefundEligibilityTestsTheDayRuleFirst) {
  constexpr std::int64_t kDay = 86400;
  const struct {
    const char* name;
    Json purchase_at;
    bool reinstall_used;
    std::string answer;
  } cases[] = {
      {"seven days", kNow - 7 * kDay, false,
       R"({"eligible":true,"reason":"符合 7 天退款条件","days_since_purchase":7,"reinstall_used":false})"},
      {"a second short of eight days", kNow - 8 * kDay + 1, false,
       R"({"eligible":true,"reason":"符合 7 天退款条件","days_since_purchase":7,"reinstall_used":false})"},
      {"eight days", kNow - 8 * kDay, false,
       R"({"eligible":false,"reason":"已超过 7 天退款期（已 8 天）","days_since_purchase":8,"reinstall_used":false})"},
      {"three days with a reinstall", kNow - 3 * kDay, true,
       R"({"eligible":false,"reason":"已使用一键重装系统服务，不符合退款条件","days_since_purchase":3,"reinstall_used":true})"},
      {"ten days with a reinstall", kNow - 10 * kDay, true,
       R"({"eligible":false,"reason":"已超过 7 天退款期（已 10 天）","days_since_purchase":10,"reinstall_used":true})"},
      {"a purchase two days ahead", kNow + 2 * kDay, false,
       R"({"eligible":true,"reason":"符合 7 天退款条件","days_since_purchase":0,"reinstall_used":false})"},
      {"the earliest time", std::numeric_limits<std::int64_t>::min(), false,
       R"({"eligible":false,"reason":"已超过 7 天退款期（已 4294967295 天）","days_since_purchase":4294967295,"reinstall_used":false})"},
  };
  for (const auto& c : cases) {
    const auto answer = result_of("check_refund_eligibility", {{"purchaseAt", c.purchase_at}, {"reinstallUsed", c.reinstall_used}});
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ(answer->dump(), c.answer) << c.name;
  }
  // purchaseAt must be an integer: a fraction or a numeric text fails argument parsing.
  for (const Json& refused : {Json(1.5), Json("1800000000")}) {
    const auto answer = result_of("check_refund_eligibility", {{"purchaseAt", refused}, {"reinstallUsed", false}});
    ASSERT_FALSE(answer) << refused.dump();
    EXPECT_TRUE(answer.error().starts_with("invalid args `purchaseAt` for command `check_refund_eligibility`: "))
        << answer.error();
  }
  // Eligibility is worked out locally, with no request for any case.
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(WalletCommands, RefundRequestIsSignedWithTheDeviceLoginOfTheGivenHardware) {
  const std::string path = "/api/home/refund/request";
  // refund_id must be a string: a number, an absent key or an array all give the same error. A
  // body that is not JSON gives a decoding error. A non-2xx status gives only its code and reason,
  // so the 409 detail is dropped.
  const struct {
    const char* name;
    testing::ScriptedAnswer answer;
    std::expected<Json, std::string> expected;
  } cases[] = {
      {"refund id", {.body = R"({"refund_id":"r-1","extra":1})"}, Json("r-1")},
      {"refund id as a number", {.body = R"({"refund_id":42})"}, std::unexpected("missing refund_id in response")},
      {"no refund id", {.body = "{}"}, std::unexpected("missing refund_id in response")},
      {"an array", {.body = "[]"}, std::unexpected("missing refund_id in response")},
      {"not JSON", {.body = "refund ok"}, std::unexpected("error decoding response body")},
      {"conflict", {.status = 409, .body = R"({"detail":"已退款"})"}, std::unexpected("server returned 409 Conflict")},
      {"unknown status", {.status = 599, .body = ""}, std::unexpected("server returned 599 <unknown status code>")},
  };
  // Each case scripts one answer and sends the same arguments, so every case makes exactly one
  // request.
  for (const auto& c : cases) {
    cloud.script("POST", path, {c.answer});
    EXPECT_EQ(result_of("request_refund", {{"hardwareId", testing::kSampleHardwareId}, {"paymentId", " pay-1 "}, {"reason", "不想要了"}}),
              c.expected)
        << c.name;
  }
  const auto sent = cloud.requests_to("POST", path);
  ASSERT_EQ(sent.size(), std::size(cases));
  // paymentId goes out untrimmed, spaces and all, and the given hardware id is echoed in the body.
  EXPECT_EQ(sent[0].body, fmt::format(R"({{"hardware_id":"{}","payment_id":" pay-1 ","reason":"不想要了"}})",
                                      testing::kSampleHardwareId));
  // Signed with the device token, not the account token.
  EXPECT_EQ(sent[0].header("Authorization"), fmt::format("Bearer {}", testing::kSampleDeviceToken));

  // Another computer's hardware id has no login here: nothing is sent.
  const auto other = result_of("request_refund", {{"hardwareId", "ffffffffffffffffffffffffffffffff"}, {"paymentId", "p"}, {"reason", "r"}});
  EXPECT_FALSE(other);
  // The request count is unchanged, so the unknown hardware id failed before anything was sent.
  EXPECT_EQ(cloud.requests_to("POST", path).size(), std::size(cases));
}

// ---- Wallet commands against the stand-in cloud ----

TEST_F(WalletCommands, EachCommandSendsItsRequest) {
  // The expected bearer values: the account token for the v1 billing paths, and the device token
  // for creating a subscription.
  const std::string account = fmt::format("Bearer {}", testing::kSampleAccountToken);
  const std::string device = fmt::format("Bearer {}", testing::kSampleDeviceToken);
  // Worked through the table: one device id sends a single body to /purchase, while several go to
  // /purchase/batch as items in the given order, each with the same trimmed period, or none when
  // blank. Tier " pro " goes out untrimmed. start_trial drops an empty deviceId, trims " dev-2\t"
  // and puts service_key first. Tiers and pricing carry no Authorization header. The ledger
  // defaults to size=20, and amount 30 goes out as 30.0.
  const struct {
    const char* command;
    Json args;
    const char* method;
    const char* path;
    std::string target;  // path and query as sent
    std::string bearer;  // empty: no Authorization header at all
    std::string body;    // empty: no body
  } cases[] = {
      {"get_billing_overview", Json::object(), "GET", "/api/v1/billing/overview", "/api/v1/billing/overview", account, ""},
      {"create_topup", {{"amount", 30}}, "POST", "/api/v1/billing/topup", "/api/v1/billing/topup", account,
       R"({"amount":30.0})"},
      {"get_billing_purchases", Json::object(), "GET", "/api/v1/billing/purchases", "/api/v1/billing/purchases", account, ""},
      {"get_billing_ledger", Json::object(), "GET", "/api/v1/billing/ledger", "/api/v1/billing/ledger?size=20", account, ""},
      {"purchase_subscription", {{"tier", " pro "}}, "POST", "/api/home/subscription/create",
       "/api/home/subscription/create", device,
       fmt::format(R"({{"hardware_id":"{}","tier":" pro "}})", testing::kSampleHardwareId)},
      {"purchase_bundle", {{"bundleKey", "family pack"}}, "POST", "/api/v1/billing/purchase/bundle",
       "/api/v1/billing/purchase/bundle", account, R"({"bundle_key":"family pack"})"},
      {"purchase_service", {{"serviceKey", "guard"}, {"deviceIds", {"dev-1"}}, {"period", " monthly "}}, "POST",
       "/api/v1/billing/purchase", "/api/v1/billing/purchase", account,
       R"({"device_id":"dev-1","period":"monthly","service_key":"guard"})"},
      {"purchase_service", {{"serviceKey", "guard"}, {"deviceIds", {"dev-3", "dev-1", "dev-2"}}, {"period", "   "}},
       "POST", "/api/v1/billing/purchase/batch", "/api/v1/billing/purchase/batch", account,
       R"({"items":[{"device_id":"dev-3","service_key":"guard"},{"device_id":"dev-1","service_key":"guard"},)"
       R"({"device_id":"dev-2","service_key":"guard"}]})"},
      {"purchase_service", {{"serviceKey", "guard"}, {"deviceIds", {"dev-1", "dev-2"}}, {"period", "\u3000yearly "}},
       "POST", "/api/v1/billing/purchase/batch", "/api/v1/billing/purchase/batch", account,
       R"({"items":[{"device_id":"dev-1","period":"yearly","service_key":"guard"},)"
       R"({"device_id":"dev-2","period":"yearly","service_key":"guard"}]})"},
      {"start_trial", {{"serviceKey", "guard"}, {"deviceId", ""}}, "POST", "/api/v1/billing/trial/start",
       "/api/v1/billing/trial/start", account, R"({"service_key":"guard"})"},
      {"start_trial", {{"serviceKey", "guard"}, {"deviceId", " dev-2\t"}}, "POST", "/api/v1/billing/trial/start",
       "/api/v1/billing/trial/start", account, R"({"service_key":"guard","device_id":"dev-2"})"},
      {"get_subscription_tiers", Json::object(), "GET", "/api/home/subscription/tiers", "/api/home/subscription/tiers",
       "", ""},
      {"get_pricing", Json::object(), "GET", "/api/v1/pricing", "/api/v1/pricing", "", ""},
  };
  // The top-up answer needs a status to decode, and the tiers answer is passed on as sent, so both
  // are scripted before the loop with their own bodies.
  cloud.script("POST", "/api/v1/billing/topup", {{.body = R"({"order_id":"o","out_trade_no":"t","amount":30,"status":"s"})"}});
  cloud.script("GET", "/api/home/subscription/tiers", {{.body = "[]"}});
  for (const auto& c : cases) {
    // Other paths are scripted with {} only before their first request, so the two paths used
    // twice, /purchase/batch and trial/start, are scripted once.
    if (cloud.requests_to(c.method, c.path).empty() && std::string_view(c.path) != "/api/v1/billing/topup" &&
        std::string_view(c.path) != "/api/home/subscription/tiers") {
      cloud.script(c.method, c.path, {{.body = "{}"}});
    }
    // Counting per path before and after each call shows that each command made exactly one
    // request, to its own path.
    const std::size_t before = cloud.requests_to(c.method, c.path).size();
    const auto answer = result_of(c.command, c.args);
    ASSERT_TRUE(answer) << c.command << ": " << answer.error();
    const auto sent = cloud.requests_to(c.method, c.path);
    ASSERT_EQ(sent.size(), before + 1) << c.command;
    EXPECT_EQ(sent.back().target, c.target) << c.command;
    EXPECT_EQ(sent.back().header("Authorization"), c.bearer) << c.command;
    EXPECT_EQ(sent.back().body, c.body) << c.command;
  }
  EXPECT_EQ(cloud.requests().size(), std::size(cases)) << "nothing else was sent";
}

TEST_F(WalletCommands, LedgerSizeIsHeldWithinOneToAHundred) {
  // When no size is given, the ledger asks for 20.
  EXPECT_EQ(ledger_size(std::nullopt), 20u);
  cloud.script("GET", "/api/v1/billing/ledger", {{.body = "{}"}});
  // Sizes are clamped into 1..100: 0 gives 1, and 101, 250 and 4294967295 all give 100.
  const struct {
    Json size;
    const char* target;
  } cases[] = {{nullptr, "/api/v1/billing/ledger?size=20"},
               {0, "/api/v1/billing/ledger?size=1"},
               {1, "/api/v1/billing/ledger?size=1"},
               {100, "/api/v1/billing/ledger?size=100"},
               {101, "/api/v1/billing/ledger?size=100"},
               {250, "/api/v1/billing/ledger?size=100"},
               {4294967295u, "/api/v1/billing/ledger?size=100"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(result_of("get_billing_ledger", {{"size", c.size}})) << c.size;
    EXPECT_EQ(cloud.requests().back().target, c.target) << c.size;
  }
  // These are refused outright instead of clamped: a negative, a fraction, 4294967296 (past 32
  // bits) and a numeric text.
  for (const Json& refused : {Json(-1), Json(2.5), Json(4294967296u), Json("20")}) {
    const auto answer = result_of("get_billing_ledger", {{"size", refused}});
    ASSERT_FALSE(answer) << refused;
    EXPECT_TRUE(answer.error().starts_with("invalid args `size` for command `get_billing_ledger`: ")) << answer.error();
  }
  // Only the seven clamped cases reached the cloud.
  EXPECT_EQ(cloud.requests().size(), std::size(cases));
}

TEST_F(WalletCommands, RefusedBeforeAnyRequest) {
  // The amount must be greater than zero, so -0.0 is refused just like 0. An empty device list is
  // refused as well.
  const struct {
    const char* command;
    Json args;
    std::string error;
  } cases[] = {
      {"create_topup", {{"amount", 0}}, "充值金额必须大于 0"},
      {"create_topup", {{"amount", -30}}, "充值金额必须大于 0"},
      {"create_topup", {{"amount", -0.0}}, "充值金额必须大于 0"},
      {"purchase_service", {{"serviceKey", "guard"}, {"deviceIds", Json::array()}}, "至少选择一台设备"},
  };
  for (const auto& c : cases) {
    const auto answer = result_of(c.command, c.args);
    ASSERT_FALSE(answer) << c.command << " " << c.args;
    EXPECT_EQ(answer.error(), c.error) << c.command << " " << c.args;
  }
  // None of the refused arguments made a request.
  EXPECT_TRUE(cloud.requests().empty());
  // create_topup itself refuses infinity and NaN, again without making a request.
  EXPECT_FALSE(create_topup(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(create_topup(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(cloud.requests().empty());

  // A cent is above zero and goes through. The result adds error as null.
  cloud.script("POST", "/api/v1/billing/topup",
               {{.body = R"({"order_id":"o1","out_trade_no":"t1","amount":0.01,"status":"pending","pay_url":"https://pay/1"})"}});
  const auto small = result_of("create_topup", {{"amount", 0.01}});
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->dump(),
            R"({"order_id":"o1","out_trade_no":"t1","amount":0.01,"status":"pending","pay_url":"https://pay/1","error":null})");
  EXPECT_EQ(only_request("POST", "/api/v1/billing/topup").body, R"({"amount":0.01})");
}

// The page asked for the order with a click, but the order's answer comes back after it, too late for the
// window to count opening a page as that click's doing: the core hands the cashier the service named for
// this order to the browser itself, and tells the page when it could not.
TEST_F(WalletCommands, ATopUpOrderOpensItsCashierInTheBrowser) {
  std::vector<std::string> opened;
  std::optional<std::string> opener_failure;
  platform::Host fake = platform::host();
  // Records every address handed to the browser. Once opener_failure is set, it answers with that
  // text as a failure.
  fake.open_in_browser = [&](std::string_view url) -> std::expected<void, std::string> {
    opened.emplace_back(url);
    if (opener_failure) return std::unexpected(*opener_failure);
    return {};
  };
  const platform::ScopedHost scoped(fake);
  app.listen("outside-link-failed", 1);
  const auto order = [](std::string_view pay_url) {
    return fmt::format(R"({{"order_id":"o","out_trade_no":"t","amount":30,"status":"pending","pay_url":"{}"}})",
                       pay_url);
  };
  // Five answers, used in order by the five top-ups below: an https cashier link, a failed order
  // with an error and no link, a 500, a plain http link, and a second https link.
  cloud.script("POST", "/api/v1/billing/topup",
               {{.body = order("https://pay.example/cashier?token=abc")},
                {.body = R"({"order_id":"o","out_trade_no":"t","amount":30,"status":"failed","error":"渠道维护"})"},
                {.status = 500, .body = ""},
                {.body = order("http://pay.example/plain")},
                {.body = order("https://pay.example/second")}});

  ASSERT_TRUE(result_of("create_topup", {{"amount", 30}}));
  EXPECT_EQ(opened, std::vector<std::string>{"https://pay.example/cashier?token=abc"});
  // A link that opens sends the page no event.
  EXPECT_TRUE(port->events("outside-link-failed").empty());
  // An order without a link, and a refused one, open nothing; a link that is not https never reaches the
  // browser, and the page hears that it did not open.
  ASSERT_TRUE(result_of("create_topup", {{"amount", 30}}));
  ASSERT_FALSE(result_of("create_topup", {{"amount", 30}}));
  ASSERT_TRUE(result_of("create_topup", {{"amount", 30}}));
  EXPECT_EQ(opened.size(), 1u);
  // Only the http link produced an event, and its payload is null: no address is handed over for a
  // link that was refused.
  EXPECT_EQ(port->events("outside-link-failed"), std::vector<Json>{Json(nullptr)});
  // A browser that cannot be reached: the page is given the address to open by hand.
  opener_failure = "xdg-open could not be started: No such file or directory";
  // A browser that cannot be started does not fail the order. The command still succeeds, and the
  // event carries the link.
  ASSERT_TRUE(result_of("create_topup", {{"amount", 30}}));
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_EQ(port->events("outside-link-failed"), (std::vector<Json>{Json(nullptr), Json("https://pay.example/second")}));
  // The cashier link's token never appears in the log.
  EXPECT_FALSE(log.contains("token=abc"));
}

// Each of the four paid orders runs every case. A 402 becomes a refused outcome and a 2xx a placed
// one, with an unparseable 201 placed without data. A 403 with a detail becomes an error carrying
// the detail and the status.
TEST_F(WalletCommands, PaidOrdersAnswerWithTheirOutcome) {
  const struct {
    const char* name;
    testing::ScriptedAnswer answer;
    std::expected<std::string, std::string> expected;
  } cases[] = {
      {"402 with a text", {.status = 402, .body = R"({"detail":"余额不足"})"},
       R"({"ok":false,"insufficient_balance":true,"detail":"余额不足","data":null})"},
      {"402 with a number", {.status = 402, .body = R"({"detail":12})"},
       R"({"ok":false,"insufficient_balance":true,"detail":"12","data":null})"},
      {"402 with an empty detail", {.status = 402, .body = R"({"detail":""})"},
       R"({"ok":false,"insufficient_balance":true,"detail":"","data":null})"},
      {"402 empty", {.status = 402, .body = ""},
       R"({"ok":false,"insufficient_balance":true,"detail":"余额不足，请先充值","data":null})"},
      {"200", {.body = R"({"order_id":"o-9"})"},
       R"({"ok":true,"insufficient_balance":false,"detail":"","data":{"order_id":"o-9"}})"},
      {"paid, unreadable answer", {.status = 201, .body = "<html>"},
       R"({"ok":true,"insufficient_balance":false,"detail":"","data":null})"},
      {"403", {.status = 403, .body = R"({"detail":"无权购买"})"}, std::unexpected("无权购买（403 Forbidden）")},
  };
  const struct {
    const char* command;
    Json args;
    const char* path;
  } orders[] = {
      {"purchase_subscription", {{"tier", "pro"}}, "/api/home/subscription/create"},
      {"purchase_bundle", {{"bundleKey", "family"}}, "/api/v1/billing/purchase/bundle"},
      {"purchase_service", {{"serviceKey", "guard"}, {"deviceIds", {"dev-1"}}}, "/api/v1/billing/purchase"},
      {"purchase_service", {{"serviceKey", "guard"}, {"deviceIds", {"dev-1", "dev-2"}}}, "/api/v1/billing/purchase/batch"},
  };
  for (const auto& order : orders) {
    for (const auto& c : cases) {
      // One answer is scripted per call, and that call uses it.
      cloud.script("POST", order.path, {c.answer});
      const auto answer = result_of(order.command, order.args);
      // Results are compared as text, so key order matters as well.
      const std::expected<std::string, std::string> got =
          answer ? std::expected<std::string, std::string>(answer->dump()) : std::unexpected(answer.error());
      EXPECT_EQ(got, c.expected) << order.command << " " << order.path << ": " << c.name;
    }
  }
}

TEST_F(WalletCommands, RecordsAndCataloguesComeBackAsTheServiceSentThem) {
  // Three overview answers, used in order: a partial record that is filled with defaults, a
  // balance sent as text that fails decoding, and a 500.
  cloud.script("GET", "/api/v1/billing/overview",
               {{.body = R"({"balance":12,"tier":"gold","next_tier":{"tier":"diamond","gap":88.5},"b_features":true})"},
                {.body = R"({"balance":"12"})"},
                {.status = 500, .body = ""}});
  EXPECT_EQ(result_of("get_billing_overview")->dump(),
            R"({"balance":12.0,"reward_balance":0.0,"paid_balance":0.0,"spendable":0.0,"tier":"gold","tier_name":"",)"
            R"("discount":0.0,"cumulative_12m":0.0,"next_tier":{"tier":"diamond","name":"","threshold":0.0,"gap":88.5},)"
            R"("b_features":true})");
  EXPECT_EQ(result_of("get_billing_overview"), std::unexpected("error decoding response body"));
  EXPECT_EQ(result_of("get_billing_overview"), std::unexpected("服务端错误 500 Internal Server Error"));

  // The first answer fills in defaults, with paid_amount null when absent. The second has no id
  // and fails decoding.
  cloud.script("GET", "/api/v1/billing/purchases",
               {{.body = R"({"purchases":[{"id":"p1","service_key":"guard"}],"trials":[{"id":"t1","service_key":"x","status":"active"}]})"},
                {.body = R"({"purchases":[{"service_key":"guard"}]})"}});
  EXPECT_EQ(result_of("get_billing_purchases")->dump(),
            R"({"purchases":[{"id":"p1","service_key":"guard","kind":"","period":null,"status":"","start_at":null,)"
            R"("end_at":null,"paid_amount":null}],"trials":[{"id":"t1","service_key":"x","status":"active",)"
            R"("start_at":null,"end_at":null}]})");
  EXPECT_EQ(result_of("get_billing_purchases"), std::unexpected("error decoding response body"));

  cloud.script("GET", "/api/v1/billing/ledger", {{.body = R"({"total":1,"page":1,"size":20,"items":[{"id":12,"entry_type":"spend","amount":-9.9,"note":"订阅"}]})"}});
  EXPECT_EQ(result_of("get_billing_ledger")->dump(),
            R"({"total":1,"page":1,"size":20,"items":[{"id":12,"entry_type":"spend","amount":-9.9,"balance_after":null,)"
            R"("note":"订阅","created_at":null}]})");

  // A top-up answer without a status fails decoding, even though the order fields are present.
  cloud.script("POST", "/api/v1/billing/topup", {{.body = R"({"order_id":"o1","out_trade_no":"t1","amount":30})"}});
  EXPECT_EQ(result_of("create_topup", {{"amount", 30}}), std::unexpected("error decoding response body"));

  // Passed through as received, whatever the shape; not JSON is the client's decoding error.
  for (const char* path : {"/api/home/subscription/tiers", "/api/v1/pricing"}) {
    const std::string command = std::string_view(path).ends_with("tiers") ? "get_subscription_tiers" : "get_pricing";
    // Four answers for each path: an array whose key order z, a survives, a bare number, a
    // non-JSON body, and a 503 whose detail is put before the status.
    cloud.script("GET", path,
                 {{.body = R"([{"tier":"pro","price":9.9,"z":1,"a":2}])"}, {.body = "3"}, {.body = "<html>"},
                  {.status = 503, .body = R"({"detail":"维护中"})"}});
    EXPECT_EQ(result_of(command)->dump(), R"([{"tier":"pro","price":9.9,"z":1,"a":2}])") << command;
    EXPECT_EQ(result_of(command), Json(3)) << command;
    EXPECT_EQ(result_of(command), std::unexpected("error decoding response body")) << command;
    EXPECT_EQ(result_of(command), std::unexpected("维护中（503 Service Unavailable）")) << command;
  }

  // The trial answer is passed on as sent. A 409 with an empty body takes the fixed-prefix form,
  // and a null deviceId is accepted as an argument.
  cloud.script("POST", "/api/v1/billing/trial/start", {{.body = R"({"trial_id":"t-1","ends":null})"}, {.status = 409, .body = ""}});
  EXPECT_EQ(result_of("start_trial", {{"serviceKey", "guard"}})->dump(), R"({"trial_id":"t-1","ends":null})");
  EXPECT_EQ(result_of("start_trial", {{"serviceKey", "guard"}, {"deviceId", nullptr}}),
            std::unexpected("服务端错误 409 Conflict"));
}

TEST_F(WalletCommands, ATransportFailureIsANetworkError) {
  // Nothing listens on the stand-in's address once it is gone; a fresh one is pointed at a closed port.
  const testing::ScopedCloudHost closed("http://127.0.0.1:1", [] { return kNow; });
  // The unsigned pricing command and the account-signed overview both report the same
  // network-error prefix when nothing answers.
  for (const char* command : {"get_pricing", "get_billing_overview"}) {
    const auto answer = result_of(command);
    ASSERT_FALSE(answer) << command;
    EXPECT_TRUE(answer.error().starts_with("网络错误: ")) << command << ": " << answer.error();
  }
}

}  // namespace
}  // namespace quillfen::billing

/*
 * Wraps the service's wallet endpoints for the interface. Each request goes out in one of three
 * ways: with the account token through self_service, with this computer's device token through
 * device_auth, or without a token through public_get. The helpers record_of, json_of and
 * outcome_of turn every answer into a result of the same shape: transport errors pass through
 * unchanged, and a status outside 2xx becomes the service's error text. Refund eligibility is
 * worked out locally from the purchase time. add_billing_commands exposes each request to the page
 * as an inline command, reading its arguments by camelCase names.
 */
#include "billing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "device_auth.h"
#include "log.h"
#include "self_service.h"
#include "shell/outside_links.h"
#include "ui/command_bodies.h"
#include "text.h"

namespace quillfen::billing {

namespace {

// Gives the text shown to the user when an order is refused for lack of funds. A body that cannot
// be read, that is not an object, or that has no "detail" key falls back to kInsufficientBalance.
// For example, a body of {"detail":{"need":5}} yields the text {"need":5}.
std::string explanation_of_refusal(const cloud::Response& response) {
  const auto body = json::read<cloud::Json>(response.body).value_or(cloud::Json());
  if (!body.is_object()) return std::string(kInsufficientBalance);
  const auto detail = body.find("detail");
  if (detail == body.end()) return std::string(kInsufficientBalance);
  // A text is shown as written; any other value as its JSON text, which never begins or ends with a quote.
  return detail->is_string() ? detail->get<std::string>() : json::compact(*detail);
}

}  // namespace

std::expected<PurchaseOutcome, std::string> read_purchase_outcome(const cloud::Response& response) {
  // 402 has to be tested before the success check. It is not a 2xx status, so it would otherwise
  // become an error, and the page would never open its top-up step.
  if (response.status == 402) {
    return PurchaseOutcome{.insufficient_balance = true, .detail = explanation_of_refusal(response)};
  }
  // Any other non-2xx status is a real failure, and the service's own error text is passed on.
  if (!cloud::is_success(response.status)) return std::unexpected(cloud::server_error_text(response));

  auto data = json::read<cloud::Json>(response.body);
  if (!data) {
    // The wallet has been charged: reporting a failure here would invite the user to pay a second time.
    log::warn(kTarget, "[billing] order placed ({}) but its answer is unreadable ({} bytes); reported as done without data",
              cloud::status_text(response.status), response.body.size());
    return PurchaseOutcome{.ok = true};
  }
  return PurchaseOutcome{.ok = true, .data = std::move(*data)};
}

cloud::Json build_purchase_body(std::string_view service_key, const std::optional<std::string>& period,
                                std::string_view device_id) {
  cloud::Json body = cloud::Json::object();
  body["device_id"] = device_id;
  // A blank or whitespace-only period leaves the key out entirely. A padded one such as " month "
  // is sent as "month".
  if (period) {
    if (const auto trimmed = text::trim(*period); !trimmed.empty()) body["period"] = trimmed;
  }
  body["service_key"] = service_key;
  return body;
}

namespace {

constexpr std::string_view kOverviewPath = "/api/v1/billing/overview";
constexpr std::string_view kTopupPath = "/api/v1/billing/topup";
constexpr std::string_view kPurchasesPath = "/api/v1/billing/purchases";
constexpr std::string_view kLedgerPath = "/api/v1/billing/ledger";
constexpr std::string_view kSubscriptionPath = "/api/home/subscription/create";
constexpr std::string_view kBundlePath = "/api/v1/billing/purchase/bundle";
constexpr std::string_view kPurchasePath = "/api/v1/billing/purchase";
constexpr std::string_view kBatchPurchasePath = "/api/v1/billing/purchase/batch";
constexpr std::string_view kTrialPath = "/api/v1/billing/trial/start";
constexpr std::string_view kTiersPath = "/api/home/subscription/tiers";
constexpr std::string_view kPricingPath = "/api/v1/pricing";
constexpr std::string_view kRefundPath = "/api/home/refund/request";
// Used only by days_since to turn elapsed seconds into whole days.
constexpr std::int64_t kSecondsPerDay = 86400;

// A 2xx answer read whole as the record; any other answer, or another shape, is the command's error.
template <class T>
std::expected<T, std::string> record_of(std::expected<cloud::Response, std::string> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!cloud::is_success(answer->status)) return std::unexpected(cloud::server_error_text(*answer));
  auto record = json::read<T>(answer->body);
  if (!record) {
    log::debug(kTarget, "[billing] answer unreadable: {}", record.error());
    return std::unexpected(std::string(cloud::kDecodeError));
  }
  return std::move(*record);
}

// Works like record_of but accepts any well-formed JSON. A decoding failure is not logged here.
std::expected<cloud::Json, std::string> json_of(std::expected<cloud::Response, std::string> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!cloud::is_success(answer->status)) return std::unexpected(cloud::server_error_text(*answer));
  auto body = json::read<cloud::Json>(answer->body);
  if (!body) return std::unexpected(std::string(cloud::kDecodeError));
  return std::move(*body);
}

// Only transport errors stop here. Every received answer, 402 included, is left to
// read_purchase_outcome.
std::expected<PurchaseOutcome, std::string> outcome_of(std::expected<cloud::Response, std::string> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return read_purchase_outcome(*answer);
}

// The request carries no token. A client that cannot be created passes its error through as it is,
// while a failed send is prefixed with the network-error label. The status is not checked here;
// json_of does that.
std::expected<cloud::Response, std::string> public_get(std::string_view path) {
  auto client = cloud::http_client();
  if (!client) return std::unexpected(std::move(client.error()));
  auto answer = client->send(cloud::Request{.method = "GET", .url = cloud::api_base() + std::string(path)});
  if (!answer) return std::unexpected(fmt::format("网络错误: {}", answer.error()));
  return answer;
}

}  // namespace

std::uint32_t ledger_size(std::optional<std::uint32_t> size) {
  // Examples: no size gives 20, 0 gives 1, 500 gives 100, and 37 stays 37.
  return std::clamp(size.value_or(kLedgerDefaultSize), std::uint32_t{1}, kLedgerMaxSize);
}

std::expected<BillingOverview, std::string> get_billing_overview() {
  return record_of<BillingOverview>(self_service::account_get(self_service::current_hardware_id(), kOverviewPath));
}

std::expected<TopupResult, std::string> create_topup(double amount) {
  // The isfinite test is required. NaN <= 0 is false, so NaN would get past the second test on its
  // own.
  if (!std::isfinite(amount) || amount <= 0) return std::unexpected(std::string(kTopupAmountRefused));
  const cloud::Json body = {{"amount", amount}};
  return record_of<TopupResult>(self_service::account_post_json(self_service::current_hardware_id(), kTopupPath, body));
}

std::expected<PurchasesResponse, std::string> get_billing_purchases() {
  return record_of<PurchasesResponse>(self_service::account_get(self_service::current_hardware_id(), kPurchasesPath));
}

std::expected<LedgerResponse, std::string> get_billing_ledger(std::optional<std::uint32_t> size) {
  // The clamped size is sent as a query parameter. For example, no size produces
  // "/api/v1/billing/ledger?size=20".
  const std::string path = fmt::format("{}?size={}", kLedgerPath, ledger_size(size));
  return record_of<LedgerResponse>(self_service::account_get(self_service::current_hardware_id(), path));
}

std::expected<PurchaseOutcome, std::string> purchase_subscription(std::string_view tier) {
  // The same hardware id selects the device login that signs the request and is also sent in the
  // body.
  const std::string hardware_id = self_service::current_hardware_id();
  const cloud::Json body = {{"hardware_id", hardware_id}, {"tier", tier}};
  return outcome_of(device_auth::device_post(hardware_id, kSubscriptionPath, body));
}

std::expected<PurchaseOutcome, std::string> purchase_bundle(std::string_view bundle_key) {
  const cloud::Json body = {{"bundle_key", bundle_key}};
  return outcome_of(self_service::account_post_json(self_service::current_hardware_id(), kBundlePath, body));
}

std::expected<PurchaseOutcome, std::string> purchase_service(std::string_view service_key,
                                                             const std::vector<std::string>& device_ids,
                                                             const std::optional<std::string>& period) {
  // An empty list is refused before any request is made, so nothing is charged.
  if (device_ids.empty()) return std::unexpected(std::string(kNoDeviceChosen));
  const std::string hardware_id = self_service::current_hardware_id();
  if (device_ids.size() == 1) {
    return outcome_of(self_service::account_post_json(hardware_id, kPurchasePath,
                                                      build_purchase_body(service_key, period, device_ids.front())));
  }
  // Every item shares the service key and the period, and only the device differs. For example,
  // ["a","b"] becomes {"items":[{"device_id":"a",…},{"device_id":"b",…}]} in the order given.
  cloud::Json items = cloud::Json::array();
  for (const auto& device_id : device_ids) items.push_back(build_purchase_body(service_key, period, device_id));
  const cloud::Json body = {{"items", std::move(items)}};
  return outcome_of(self_service::account_post_json(hardware_id, kBatchPurchasePath, body));
}

cloud::Json build_trial_body(std::string_view service_key, const std::optional<std::string>& device_id) {
  cloud::Json body = {{"service_key", service_key}};
  if (device_id) {
    // As in build_purchase_body, a blank device id is left out, and any other is sent trimmed.
    if (const auto trimmed = text::trim(*device_id); !trimmed.empty()) body["device_id"] = trimmed;
  }
  return body;
}

std::expected<cloud::Json, std::string> start_trial(std::string_view service_key,
                                                    const std::optional<std::string>& device_id) {
  return json_of(self_service::account_post_json(self_service::current_hardware_id(), kTrialPath,
                                                 build_trial_body(service_key, device_id)));
}

std::expected<cloud::Json, std::string> get_subscription_tiers() { return json_of(public_get(kTiersPath)); }

std::expected<cloud::Json, std::string> get_pricing() { return json_of(public_get(kPricingPath)); }

std::uint32_t days_since(std::int64_t purchase_at, std::int64_t now) {
  std::int64_t elapsed = 0;
  // __builtin_sub_overflow returns true when now − purchase_at does not fit in 64 bits. In that
  // case elapsed is clamped toward the side the true result lies on. A negative purchase_at means
  // the true difference is huge, so it becomes the maximum; otherwise it becomes the minimum,
  // which then gives 0 days.
  if (__builtin_sub_overflow(now, purchase_at, &elapsed)) {
    // Only a purchase time far before the epoch against a late clock, or the reverse, gets here.
    elapsed = purchase_at < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  if (elapsed <= 0) return 0;
  // Division truncates to whole days. For example, 900,000 seconds gives 10 days, because 900000 /
  // 86400 is about 10.4.
  const std::int64_t days = elapsed / kSecondsPerDay;
  // A 64-bit day count can exceed the 32-bit range, so it is capped instead of being narrowed with
  // wrap-around.
  constexpr auto kMostDays = static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max());
  return static_cast<std::uint32_t>(std::min(days, kMostDays));
}

RefundEligibility check_refund_eligibility(std::int64_t purchase_at, bool reinstall_used) {
  const std::uint32_t days = days_since(purchase_at, device_auth::now_secs());
  RefundEligibility answer{.days_since_purchase = days, .reinstall_used = reinstall_used};
  // The window test comes first. A purchase that is both too old and reinstalled therefore reports
  // the day count, not the reinstall. Because the test is strict, day 7 is still eligible and day
  // 8 is not.
  if (days > kRefundWindowDays) {
    answer.reason = fmt::format("已超过 7 天退款期（已 {} 天）", days);
  } else if (reinstall_used) {
    answer.reason = std::string(kRefundReinstallUsed);
  } else {
    answer.eligible = true;
    answer.reason = std::string(kRefundEligible);
  }
  return answer;
}

std::expected<std::string, std::string> request_refund(const RefundRequest& request) {
  // The whole RefundRequest, hardware_id included, is sent as the JSON body, signed with the login
  // of request.hardware_id.
  auto answer = device_auth::device_post(request.hardware_id, kRefundPath, json::write(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!cloud::is_success(answer->status)) {
    // Unlike the other requests, the service's error text is not used here, only the status.
    return std::unexpected(fmt::format("server returned {}", cloud::status_text(answer->status)));
  }
  const auto body = json::read<cloud::Json>(answer->body);
  if (!body) return std::unexpected(std::string(cloud::kDecodeError));
  // A readable body counts as success only if it is an object with a string "refund_id". Anything
  // else, including a numeric id, gives kMissingRefundId.
  if (!body->is_object()) return std::unexpected(std::string(kMissingRefundId));
  const auto refund_id = body->find("refund_id");
  if (refund_id == body->end() || !refund_id->is_string()) return std::unexpected(std::string(kMissingRefundId));
  return refund_id->get<std::string>();
}

void add_billing_commands(ui::CommandBodies& bodies) {
  using ui::Args;
  using ui::Result;
  using App = const shell::AppHandle&;
  bodies.add_inline("request_refund", [](const Args& args, App) -> Result {
    // Missing arguments are read however args.text treats them; no field is checked for blank
    // here.
    auto refund_id = request_refund(
        {.hardware_id = args.text("hardwareId"), .payment_id = args.text("paymentId"), .reason = args.text("reason")});
    if (!refund_id) return std::unexpected(std::move(refund_id.error()));
    // The refund id reaches the page as a bare JSON string.
    return ui::Json(std::move(*refund_id));
  });
  bodies.add_inline("check_refund_eligibility", [](const Args& args, App) -> Result {
    // This runs entirely locally with no request; the eligibility record is answered as JSON.
    return json::write(check_refund_eligibility(args.i64("purchaseAt"), args.boolean("reinstallUsed")));
  });
  bodies.add_inline("get_billing_overview", [](const Args&, App) -> Result { return ui::answer_of(get_billing_overview()); });
  bodies.add_inline("create_topup", [](const Args& args, App app) -> Result {
    auto order = create_topup(args.number("amount"));
    // The page asks for the order with a click, but the answer comes back after it, too late for the window
    // to count a new window as that click's doing: the cashier the service named for this order is opened
    // from here. The page never names the address.
    if (order && !order->pay_url.empty()) shell::open_outside_link(order->pay_url, app);
    // The page still receives the whole order, pay_url included, whether or not a link was opened.
    return ui::answer_of(std::move(order));
  });
  bodies.add_inline("purchase_subscription",
                    [](const Args& args, App) -> Result { return ui::answer_of(purchase_subscription(args.text("tier"))); });
  bodies.add_inline("get_subscription_tiers",
                    [](const Args&, App) -> Result { return ui::answer_of(get_subscription_tiers()); });
  bodies.add_inline("get_billing_purchases", [](const Args&, App) -> Result { return ui::answer_of(get_billing_purchases()); });
  bodies.add_inline("get_billing_ledger", [](const Args& args, App) -> Result {
    // The optional size is clamped by ledger_size inside get_billing_ledger, so the page may send
    // any value or none.
    return ui::answer_of(get_billing_ledger(args.optional_u32("size")));
  });
  bodies.add_inline("get_pricing", [](const Args&, App) -> Result { return ui::answer_of(get_pricing()); });
  bodies.add_inline("start_trial", [](const Args& args, App) -> Result {
    return ui::answer_of(start_trial(args.text("serviceKey"), args.optional_text("deviceId")));
  });
  bodies.add_inline("purchase_service", [](const Args& args, App) -> Result {
    // An empty deviceIds list is refused by purchase_service with kNoDeviceChosen before anything
    // is sent.
    return ui::answer_of(purchase_service(args.text("serviceKey"), args.texts("deviceIds"), args.optional_text("period")));
  });
  bodies.add_inline("purchase_bundle",
                    [](const Args& args, App) -> Result { return ui::answer_of(purchase_bundle(args.text("bundleKey"))); });
}

}  // namespace quillfen::billing

#pragma once

// The account's wallet: its overview, top-ups, purchases and trials, the credit ledger, paid orders and
// their outcome, the public catalogues, and the seven-day refund of a purchase.
// A placed order and an order the wallet cannot cover are both outcomes, not errors: the interface
// finishes the purchase, or opens the top-up step with the service's explanation.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_client.h"
#include "json/record.h"

namespace quillfen::ui {
class CommandBodies;
}

namespace quillfen::billing {

inline constexpr std::string_view kTarget = "quillfen_client::billing";
inline constexpr std::string_view kInsufficientBalance = "余额不足，请先充值";

struct PurchaseOutcome {
  bool ok = false;
  bool insufficient_balance = false;
  std::string detail;
  std::optional<json::Any> data;

  bool operator==(const PurchaseOutcome&) const = default;
};

constexpr auto json_record(const PurchaseOutcome*) {
  using P = PurchaseOutcome;
  return json::record<P>("PurchaseOutcome", json::required("ok", &P::ok),
                         json::required("insufficient_balance", &P::insufficient_balance),
                         json::required("detail", &P::detail), json::optional("data", &P::data));
}

// 2xx: placed, with the answer's JSON as `data` (none when the body cannot be read). 402: not covered,
// with the service's `detail` or kInsufficientBalance. Any other status: the service's error text.
std::expected<PurchaseOutcome, std::string> read_purchase_outcome(const cloud::Response& response);

// {"device_id", "period" (only when not blank, trimmed), "service_key"}, keys in that order.
cloud::Json build_purchase_body(std::string_view service_key, const std::optional<std::string>& period,
                                std::string_view device_id);

// ---- Wallet records as the service sends them ----

struct NextTier {
  std::string tier;
  std::string name;
  double threshold = 0;
  double gap = 0;

  bool operator==(const NextTier&) const = default;
};

constexpr auto json_record(const NextTier*) {
  using N = NextTier;
  return json::record<N>("NextTier", json::defaulted("tier", &N::tier), json::defaulted("name", &N::name),
                         json::defaulted("threshold", &N::threshold), json::defaulted("gap", &N::gap));
}

struct BillingOverview {
  double balance = 0;
  double reward_balance = 0;
  double paid_balance = 0;
  double spendable = 0;
  std::string tier;
  std::string tier_name;
  double discount = 0;
  double cumulative_12m = 0;
  std::optional<NextTier> next_tier;
  std::optional<bool> b_features;  // true, false or unknown: unknown is never shown as false

  bool operator==(const BillingOverview&) const = default;
};

constexpr auto json_record(const BillingOverview*) {
  using B = BillingOverview;
  return json::record<B>("BillingOverview", json::defaulted("balance", &B::balance),
                         json::defaulted("reward_balance", &B::reward_balance),
                         json::defaulted("paid_balance", &B::paid_balance), json::defaulted("spendable", &B::spendable),
                         json::defaulted("tier", &B::tier), json::defaulted("tier_name", &B::tier_name),
                         json::defaulted("discount", &B::discount),
                         json::defaulted("cumulative_12m", &B::cumulative_12m),
                         json::optional("next_tier", &B::next_tier), json::optional("b_features", &B::b_features));
}

struct TopupResult {
  std::string order_id;
  std::string out_trade_no;
  double amount = 0;
  std::string status;
  std::string pay_url;
  std::optional<std::string> error;

  bool operator==(const TopupResult&) const = default;
};

constexpr auto json_record(const TopupResult*) {
  using T = TopupResult;
  return json::record<T>("TopupResult", json::required("order_id", &T::order_id),
                         json::required("out_trade_no", &T::out_trade_no), json::required("amount", &T::amount),
                         json::required("status", &T::status), json::defaulted("pay_url", &T::pay_url),
                         json::optional("error", &T::error));
}

struct LedgerEntry {
  std::int64_t id = 0;
  std::string entry_type;
  double amount = 0;
  std::optional<double> balance_after;
  std::optional<std::string> note;
  std::optional<std::string> created_at;

  bool operator==(const LedgerEntry&) const = default;
};

constexpr auto json_record(const LedgerEntry*) {
  using L = LedgerEntry;
  return json::record<L>("LedgerEntry", json::required("id", &L::id), json::required("entry_type", &L::entry_type),
                         json::required("amount", &L::amount), json::optional("balance_after", &L::balance_after),
                         json::optional("note", &L::note), json::optional("created_at", &L::created_at));
}

struct LedgerResponse {
  std::uint64_t total = 0;
  std::uint32_t page = 0;
  std::uint32_t size = 0;
  std::vector<LedgerEntry> items;

  bool operator==(const LedgerResponse&) const = default;
};

constexpr auto json_record(const LedgerResponse*) {
  using L = LedgerResponse;
  return json::record<L>("LedgerResponse", json::defaulted("total", &L::total), json::defaulted("page", &L::page),
                         json::defaulted("size", &L::size), json::defaulted("items", &L::items));
}

struct PurchaseItem {
  std::string id;
  std::string service_key;
  std::string kind;
  std::optional<std::string> period;
  std::string status;
  std::optional<std::string> start_at;
  std::optional<std::string> end_at;
  std::optional<double> paid_amount;

  bool operator==(const PurchaseItem&) const = default;
};

constexpr auto json_record(const PurchaseItem*) {
  using P = PurchaseItem;
  return json::record<P>("PurchaseItem", json::required("id", &P::id), json::required("service_key", &P::service_key),
                         json::defaulted("kind", &P::kind), json::optional("period", &P::period),
                         json::defaulted("status", &P::status), json::optional("start_at", &P::start_at),
                         json::optional("end_at", &P::end_at), json::optional("paid_amount", &P::paid_amount));
}

struct TrialItem {
  std::string id;
  std::string service_key;
  std::string status;
  std::optional<std::string> start_at;
  std::optional<std::string> end_at;

  bool operator==(const TrialItem&) const = default;
};

constexpr auto json_record(const TrialItem*) {
  using T = TrialItem;
  return json::record<T>("TrialItem", json::required("id", &T::id), json::required("service_key", &T::service_key),
                         json::defaulted("status", &T::status), json::optional("start_at", &T::start_at),
                         json::optional("end_at", &T::end_at));
}

struct PurchasesResponse {
  std::vector<PurchaseItem> purchases;
  std::vector<TrialItem> trials;

  bool operator==(const PurchasesResponse&) const = default;
};

constexpr auto json_record(const PurchasesResponse*) {
  using P = PurchasesResponse;
  return json::record<P>("PurchasesResponse", json::defaulted("purchases", &P::purchases),
                         json::defaulted("trials", &P::trials));
}

// ---- Wallet requests (account token unless said otherwise) ----

inline constexpr std::string_view kTopupAmountRefused = "充值金额必须大于 0";
inline constexpr std::string_view kNoDeviceChosen = "至少选择一台设备";
inline constexpr std::uint32_t kLedgerDefaultSize = 20;
inline constexpr std::uint32_t kLedgerMaxSize = 100;

// The page size asked for: 20 when none is given, otherwise within 1..100.
std::uint32_t ledger_size(std::optional<std::uint32_t> size);

std::expected<BillingOverview, std::string> get_billing_overview();
// `amount` must be a finite number above 0; it is sent as a floating-point number.
std::expected<TopupResult, std::string> create_topup(double amount);
std::expected<PurchasesResponse, std::string> get_billing_purchases();
std::expected<LedgerResponse, std::string> get_billing_ledger(std::optional<std::uint32_t> size);
// Sent with this computer's device token.
std::expected<PurchaseOutcome, std::string> purchase_subscription(std::string_view tier);
std::expected<PurchaseOutcome, std::string> purchase_bundle(std::string_view bundle_key);
// One device: a single purchase; several: one batch of purchases in the order given.
std::expected<PurchaseOutcome, std::string> purchase_service(std::string_view service_key,
                                                             const std::vector<std::string>& device_ids,
                                                             const std::optional<std::string>& period);
// {"service_key", "device_id" (only when not blank, trimmed)}; the service's JSON as received.
cloud::Json build_trial_body(std::string_view service_key, const std::optional<std::string>& device_id);
std::expected<cloud::Json, std::string> start_trial(std::string_view service_key,
                                                    const std::optional<std::string>& device_id);
// Public catalogues, asked for without a token.
std::expected<cloud::Json, std::string> get_subscription_tiers();
std::expected<cloud::Json, std::string> get_pricing();

// ---- Seven-day refund ----

inline constexpr std::int64_t kRefundWindowDays = 7;
inline constexpr std::string_view kRefundEligible = "符合 7 天退款条件";
inline constexpr std::string_view kRefundReinstallUsed = "已使用一键重装系统服务，不符合退款条件";
inline constexpr std::string_view kMissingRefundId = "missing refund_id in response";

struct RefundEligibility {
  bool eligible = false;
  std::string reason;
  std::uint32_t days_since_purchase = 0;
  bool reinstall_used = false;

  bool operator==(const RefundEligibility&) const = default;
};

constexpr auto json_record(const RefundEligibility*) {
  using R = RefundEligibility;
  return json::record<R>("RefundEligibility", json::required("eligible", &R::eligible),
                         json::required("reason", &R::reason),
                         json::required("days_since_purchase", &R::days_since_purchase),
                         json::required("reinstall_used", &R::reinstall_used));
}

struct RefundRequest {
  std::string hardware_id;
  std::string payment_id;
  std::string reason;
};

constexpr auto json_record(const RefundRequest*) {
  using R = RefundRequest;
  return json::record<R>("RefundRequest", json::required("hardware_id", &R::hardware_id),
                         json::required("payment_id", &R::payment_id), json::required("reason", &R::reason));
}

// Whole days from `purchase_at` to `now`; a purchase time later than now counts as 0 days, and the
// count stops at the largest 32-bit value instead of wrapping.
std::uint32_t days_since(std::int64_t purchase_at, std::int64_t now);
RefundEligibility check_refund_eligibility(std::int64_t purchase_at, bool reinstall_used);
// Signed with the device login stored for `hardware_id`; the refund id.
std::expected<std::string, std::string> request_refund(const RefundRequest& request);

// The wallet, purchase and refund commands.
void add_billing_commands(ui::CommandBodies& bodies);

}  // namespace quillfen::billing

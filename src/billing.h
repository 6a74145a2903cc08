#pragma once

// The outcome of a paid order (paid from the account's wallet) and the body of a service purchase.
// A placed order and an order the wallet cannot cover are both outcomes, not errors: the interface
// finishes the purchase, or opens the top-up step with the service's explanation.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_client.h"
#include "json/record.h"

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

}  // namespace quillfen::billing

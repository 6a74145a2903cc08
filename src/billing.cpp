#include "billing.h"

#include <array>

#include "log.h"

namespace quillfen::billing {

namespace {

std::string explanation_of_refusal(const cloud::Response& response) {
  const auto body = json::read<cloud::Json>(response.body).value_or(cloud::Json());
  if (!body.is_object()) return std::string(kInsufficientBalance);
  const auto detail = body.find("detail");
  if (detail == body.end()) return std::string(kInsufficientBalance);
  // A text is shown as written; any other value as its JSON text, which never begins or ends with a quote.
  return detail->is_string() ? detail->get<std::string>() : json::compact(*detail);
}

// White space as Unicode counts it, so that a full-width blank typed with a Chinese input method counts too.
std::size_t white_space_at(std::string_view text, std::size_t at) {
  static constexpr std::array<std::string_view, 19> kWide = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  const std::string_view rest = text.substr(at);
  if (!rest.empty() && std::string_view(" \t\n\v\f\r").find(rest.front()) != std::string_view::npos) return 1;
  for (const auto wide : kWide) {
    if (rest.starts_with(wide)) return wide.size();
  }
  return 0;
}

std::string_view trim(std::string_view text) {
  for (std::size_t n; !text.empty() && (n = white_space_at(text, 0)) > 0;) text.remove_prefix(n);
  bool trimmed = true;
  while (!text.empty() && trimmed) {
    trimmed = false;
    // A UTF-8 sequence is at most four bytes long, so a trailing blank starts within the last four.
    for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
      if (white_space_at(text, text.size() - back) == back) {
        text.remove_suffix(back);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

}  // namespace

std::expected<PurchaseOutcome, std::string> read_purchase_outcome(const cloud::Response& response) {
  if (response.status == 402) {
    return PurchaseOutcome{.insufficient_balance = true, .detail = explanation_of_refusal(response)};
  }
  if (response.status < 200 || response.status > 299) return std::unexpected(cloud::server_error_text(response));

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
  if (period) {
    if (const auto trimmed = trim(*period); !trimmed.empty()) body["period"] = trimmed;
  }
  body["service_key"] = service_key;
  return body;
}

}  // namespace quillfen::billing

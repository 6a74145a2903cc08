/*
 * Declares the records for the account's overview, its subscriptions and its devices, each beside
 * a json_record function that binds every member to a JSON key through json::required,
 * json::optional or json::defaulted. Each json_record takes an unnamed pointer to its record type,
 * so only the type chooses the overload, and argument-dependent lookup finds it in the record's
 * own namespace. Records nest: MeOverview holds an ActiveSubscriptionView and a PaymentView,
 * MeSubscriptions a list of SubscriptionView, and DeviceOverview a list of DeviceSubscription.
 */
#pragma once

// The account's overview, its subscriptions and its devices, as the cloud service sends them. Times are
// kept as the texts the service sends; amounts whose key ends in `_cny` are yuan.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace quillfen::self_service {

// The subscription in force.
struct ActiveSubscriptionView {
  std::string subscription_id;
  std::string tier;
  std::optional<std::string> expires_at;

  // Compares member by member in declaration order; MeOverview's own defaulted comparison relies
  // on it for its optional member, and would be deleted without it.
  bool operator==(const ActiveSubscriptionView&) const = default;
};

// The first argument is the type's name as text. expires_at, the only std::optional member, is the
// only one bound with json::optional.
constexpr auto json_record(const ActiveSubscriptionView*) {
  using R = ActiveSubscriptionView;
  return json::record<R>("ActiveSubscriptionView", json::required("subscription_id", &R::subscription_id),
                         json::required("tier", &R::tier), json::optional("expires_at", &R::expires_at));
}

// The account's latest payment.
struct PaymentView {
  std::string payment_id;
  std::optional<std::string> out_trade_no;
  std::optional<std::string> tier;
  // Held as a double, so a yuan amount is binary floating point rather than an exact decimal.
  std::optional<double> amount_cny;
  std::optional<std::string> status;
  std::optional<std::string> created_at;
  std::optional<std::string> paid_at;

  bool operator==(const PaymentView&) const = default;
};

constexpr auto json_record(const PaymentView*) {
  using R = PaymentView;
  // Only payment_id is bound as required; each std::optional member is bound with json::optional
  // under a key spelled exactly as the member.
  return json::record<R>("PaymentView", json::required("payment_id", &R::payment_id),
                         json::optional("out_trade_no", &R::out_trade_no), json::optional("tier", &R::tier),
                         json::optional("amount_cny", &R::amount_cny), json::optional("status", &R::status),
                         json::optional("created_at", &R::created_at), json::optional("paid_at", &R::paid_at));
}

// The account at a glance.
struct MeOverview {
  std::string account_id;
  std::string phone;
  std::uint32_t device_count = 0;
  // Read from its own key and never derived from whether active_subscription holds a value, so the
  // two can disagree.
  bool has_active_subscription = false;
  std::optional<ActiveSubscriptionView> active_subscription;
  std::optional<PaymentView> latest_payment;
  std::optional<std::string> attribution;

  bool operator==(const MeOverview&) const = default;
};

constexpr auto json_record(const MeOverview*) {
  using R = MeOverview;
  // account_id and phone are required; device_count and has_active_subscription go through
  // json::defaulted and start from their in-class 0 and false; the nested records and attribution
  // are optional.
  return json::record<R>("MeOverview", json::required("account_id", &R::account_id), json::required("phone", &R::phone),
                         json::defaulted("device_count", &R::device_count),
                         json::defaulted("has_active_subscription", &R::has_active_subscription),
                         json::optional("active_subscription", &R::active_subscription),
                         json::optional("latest_payment", &R::latest_payment),
                         json::optional("attribution", &R::attribution));
}

// One subscription of the account. `is_active` and `active` are two flags of the service, each kept as
// sent; neither is derived from the other.
struct SubscriptionView {
  std::string subscription_id;
  std::string tier;
  std::optional<double> price_cny;
  std::optional<std::string> started_at;
  std::optional<std::string> expires_at;
  bool is_active = false;
  bool active = false;
  std::optional<std::string> source;

  bool operator==(const SubscriptionView&) const = default;
};

constexpr auto json_record(const SubscriptionView*) {
  using R = SubscriptionView;
  // Both flags go through json::defaulted and so start from false; the three time texts and
  // price_cny are optional.
  return json::record<R>("SubscriptionView", json::required("subscription_id", &R::subscription_id),
                         json::required("tier", &R::tier), json::optional("price_cny", &R::price_cny),
                         json::optional("started_at", &R::started_at), json::optional("expires_at", &R::expires_at),
                         json::defaulted("is_active", &R::is_active), json::defaulted("active", &R::active),
                         json::optional("source", &R::source));
}

// The account's subscriptions.
struct MeSubscriptions {
  // Starts empty and is bound with json::defaulted.
  std::vector<SubscriptionView> subscriptions;
  std::optional<std::string> attribution;

  bool operator==(const MeSubscriptions&) const = default;
};

constexpr auto json_record(const MeSubscriptions*) {
  using R = MeSubscriptions;
  return json::record<R>("MeSubscriptions", json::defaulted("subscriptions", &R::subscriptions),
                         json::optional("attribution", &R::attribution));
}

}  // namespace quillfen::self_service

namespace quillfen::device_mgmt {

// One subscription attached to a device; unlike the account's own list its one flag is required.
struct DeviceSubscription {
  std::string subscription_id;
  std::string tier;
  std::optional<double> price_cny;
  std::optional<std::string> started_at;
  std::optional<std::string> expires_at;
  bool active = false;

  bool operator==(const DeviceSubscription&) const = default;
};

constexpr auto json_record(const DeviceSubscription*) {
  using R = DeviceSubscription;
  // subscription_id, tier and active are the required keys; the price and both times are optional.
  return json::record<R>("DeviceSubscription", json::required("subscription_id", &R::subscription_id),
                         json::required("tier", &R::tier), json::optional("price_cny", &R::price_cny),
                         json::optional("started_at", &R::started_at), json::optional("expires_at", &R::expires_at),
                         json::required("active", &R::active));
}

// One device bound to the account.
struct DeviceOverview {
  std::string device_id;
  // carrier and status are plain strings bound as required, while the record's other texts are
  // optional.
  std::string carrier;
  std::optional<std::string> device_name;
  std::optional<std::string> os_info;
  std::string status;
  std::optional<std::string> last_seen_at;
  std::optional<std::string> bound_at;
  std::optional<std::string> last_rebind_at;
  std::optional<std::string> fingerprint_masked;
  // Starts empty and is bound with json::defaulted; each element is a DeviceSubscription, whose
  // active key is required.
  std::vector<DeviceSubscription> subscriptions;

  bool operator==(const DeviceOverview&) const = default;
};

constexpr auto json_record(const DeviceOverview*) {
  using R = DeviceOverview;
  return json::record<R>("DeviceOverview", json::required("device_id", &R::device_id),
                         json::required("carrier", &R::carrier), json::optional("device_name", &R::device_name),
                         json::optional("os_info", &R::os_info), json::required("status", &R::status),
                         json::optional("last_seen_at", &R::last_seen_at), json::optional("bound_at", &R::bound_at),
                         json::optional("last_rebind_at", &R::last_rebind_at),
                         json::optional("fingerprint_masked", &R::fingerprint_masked),
                         json::defaulted("subscriptions", &R::subscriptions));
}

}  // namespace quillfen::device_mgmt

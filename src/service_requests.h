#pragma once

// The conversation between a family-managed PC and the account that manages it: the managed PC asks the
// administrator for a paid service and lists its requests (device token); the administrator reads the
// to-do list, lists the requests of the managed devices and dismisses one (account token).
//
// Every operation is one exchange with the service on the caller's thread; nothing is kept. The error is
// a text for the user: the request's own, the service's error text, or the reader's message.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace quillfen::service_requests {

// The answer to a new request; `deduped` when it repeated an earlier one.
struct ServiceRequestResult {
  std::string request_id;
  std::string status;
  bool deduped = false;
  std::optional<std::string> message;

  bool operator==(const ServiceRequestResult&) const = default;
};

constexpr auto json_record(const ServiceRequestResult*) {
  using R = ServiceRequestResult;
  return json::record<R>("ServiceRequestResult", json::required("request_id", &R::request_id),
                         json::required("status", &R::status), json::defaulted("deduped", &R::deduped),
                         json::optional("message", &R::message));
}

// One request of this PC; a `status` of "pending" means it is still open.
struct DeviceServiceRequestItem {
  std::string request_id;
  std::string service_key;
  std::optional<std::string> service_name;
  std::optional<std::string> price_text;
  std::string status;
  std::optional<std::string> status_label;
  std::optional<std::string> created_at;

  bool operator==(const DeviceServiceRequestItem&) const = default;
};

constexpr auto json_record(const DeviceServiceRequestItem*) {
  using R = DeviceServiceRequestItem;
  return json::record<R>("DeviceServiceRequestItem", json::required("request_id", &R::request_id),
                         json::required("service_key", &R::service_key),
                         json::optional("service_name", &R::service_name), json::optional("price_text", &R::price_text),
                         json::required("status", &R::status), json::optional("status_label", &R::status_label),
                         json::optional("created_at", &R::created_at));
}

// The answer listing this PC's requests; only its items are handed on.
struct DeviceServiceRequestsResponse {
  std::vector<DeviceServiceRequestItem> items;
};

constexpr auto json_record(const DeviceServiceRequestsResponse*) {
  using R = DeviceServiceRequestsResponse;
  return json::record<R>("DeviceServiceRequestsResponse", json::required("items", &R::items));
}

// One request as the administrator sees it.
struct ManagerServiceRequestItem {
  std::string request_id;
  std::string device_id;
  std::optional<std::string> device_name;
  std::string service_key;
  std::optional<std::string> service_name;
  std::optional<std::string> price_text;
  std::optional<std::string> created_at;

  bool operator==(const ManagerServiceRequestItem&) const = default;
};

constexpr auto json_record(const ManagerServiceRequestItem*) {
  using R = ManagerServiceRequestItem;
  return json::record<R>("ManagerServiceRequestItem", json::required("request_id", &R::request_id),
                         json::required("device_id", &R::device_id), json::optional("device_name", &R::device_name),
                         json::required("service_key", &R::service_key),
                         json::optional("service_name", &R::service_name), json::optional("price_text", &R::price_text),
                         json::optional("created_at", &R::created_at));
}

// The answer listing the requests of the managed devices; only its items are handed on.
struct ManagerServiceRequestsResponse {
  std::vector<ManagerServiceRequestItem> items;
};

constexpr auto json_record(const ManagerServiceRequestsResponse*) {
  using R = ManagerServiceRequestsResponse;
  return json::record<R>("ManagerServiceRequestsResponse", json::required("items", &R::items));
}

// One entry of the account's to-do list; for a "request" entry `ref_id` is the request's id.
struct TodoItem {
  std::string kind;
  std::string ref_id;
  std::optional<std::string> severity;
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<std::string> device_name;
  std::optional<std::string> created_at;

  bool operator==(const TodoItem&) const = default;
};

constexpr auto json_record(const TodoItem*) {
  using R = TodoItem;
  return json::record<R>("TodoItem", json::required("kind", &R::kind), json::required("ref_id", &R::ref_id),
                         json::optional("severity", &R::severity), json::optional("title", &R::title),
                         json::optional("body", &R::body), json::optional("device_name", &R::device_name),
                         json::optional("created_at", &R::created_at));
}

// The account's to-do list; `counts` maps an item kind to its count.
struct TodosView {
  std::vector<TodoItem> items;
  std::map<std::string, std::uint32_t> counts;
  std::uint32_t total = 0;

  bool operator==(const TodosView&) const = default;
};

constexpr auto json_record(const TodosView*) {
  using R = TodosView;
  return json::record<R>("TodosView", json::required("items", &R::items), json::defaulted("counts", &R::counts),
                         json::defaulted("total", &R::total));
}

// Administrator's side (account token).
std::expected<TodosView, std::string> get_todos();
std::expected<std::vector<ManagerServiceRequestItem>, std::string> list_manager_service_requests();
std::expected<void, std::string> dismiss_service_request(std::string_view request_id);

// Managed PC's side (device token).
std::expected<std::vector<DeviceServiceRequestItem>, std::string> list_device_service_requests();
std::expected<ServiceRequestResult, std::string> notify_admin_service(std::string_view service_key);

}  // namespace quillfen::service_requests

/*
 * Covers the to-do and service-request endpoints. Reads for the account go through self_service
 * with the account token. The device listing and the admin notification go through device_auth
 * with the device token. All answers except the dismissal are checked and read by decode.
 */
#include "service_requests.h"

#include <fmt/format.h>

#include "cloud_client.h"
#include "device_auth.h"
#include "self_service.h"

namespace quillfen::service_requests {

namespace {

using Answer = std::expected<cloud::Response, std::string>;

// The answer's body read whole as `T` when the answer is 2xx; otherwise the request's own error or the
// service's error text. A body that cannot be read gives the reader's message.
template <class T>
std::expected<T, std::string> decode(Answer answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!cloud::is_success(answer->status)) return std::unexpected(cloud::server_error_text(*answer));
  return json::read<T>(answer->body);
}

}  // namespace

std::expected<TodosView, std::string> get_todos() {
  // The to-do view is returned whole, while the two listings keep only their items.
  return decode<TodosView>(self_service::account_get(self_service::current_hardware_id(), "/api/v1/me/todos"));
}

std::expected<std::vector<ManagerServiceRequestItem>, std::string> list_manager_service_requests() {
  auto response = decode<ManagerServiceRequestsResponse>(
      self_service::account_get(self_service::current_hardware_id(), "/api/v1/me/service-requests"));
  if (!response) return std::unexpected(std::move(response.error()));
  // Only the items are passed on; the rest of the response record is dropped.
  return std::move(response->items);
}

std::expected<void, std::string> dismiss_service_request(std::string_view request_id) {
  const auto answer = self_service::account_post_json(
      self_service::current_hardware_id(),
      fmt::format("/api/v1/me/service-requests/{}/dismiss", cloud::percent_encode(request_id)), cloud::Json::object());
  if (!answer) return std::unexpected(answer.error());
  // Whatever a 2xx answer holds, the request is gone.
  if (!cloud::is_success(answer->status)) return std::unexpected(cloud::server_error_text(*answer));
  return {};
}

std::expected<std::vector<DeviceServiceRequestItem>, std::string> list_device_service_requests() {
  auto response = decode<DeviceServiceRequestsResponse>(
      device_auth::device_get(self_service::current_hardware_id(), "/api/home/device/service-requests", {}));
  if (!response) return std::unexpected(std::move(response.error()));
  return std::move(response->items);
}

std::expected<ServiceRequestResult, std::string> notify_admin_service(std::string_view service_key) {
  cloud::Json body = cloud::Json::object();
  // The body carries only service_key, with the key as given.
  body["service_key"] = std::string(service_key);
  return decode<ServiceRequestResult>(
      device_auth::device_post(self_service::current_hardware_id(), "/api/home/device/service-requests", body));
}

}  // namespace quillfen::service_requests

/*
 * Sends requests to the service for the signed-in account and gives this computer's hardware id
 * and the stored login's device id. The five public request functions differ only in method and
 * body, and all of them pass through account_request. account_request takes a valid account token,
 * sends once, and handles a 401 by a single renewal and resend. current_device_id reads the stored
 * credentials while holding the shared credentials lock.
 */
#include "self_service.h"

#include <mutex>

#include <fmt/format.h>

#include "core/hardware.h"
#include "device_auth.h"
#include "json/record.h"
#include "log.h"

namespace quillfen::self_service {

namespace {

std::expected<cloud::Response, std::string> account_request(std::string_view hardware_id, std::string_view method,
                                                            std::string_view path, const cloud::Json* body) {
  // The token and the HTTP client are obtained before anything is sent; if either fails, its error
  // text is returned and no request is made.
  auto token = device_auth::valid_account_token(hardware_id);
  if (!token) return std::unexpected(token.error());
  auto client = cloud::http_client();
  if (!client) return std::unexpected(client.error());

  const std::string url = cloud::api_base() + std::string(path);
  const auto send = [&](std::string bearer) -> std::expected<cloud::Response, std::string> {
    cloud::Request request{.method = std::string(method), .url = url, .bearer = std::move(bearer)};
    // Only requests with a body get the Content-Type header and a compact JSON body; GET and
    // DELETE pass nullptr.
    if (body != nullptr) {
      request.headers = {{"Content-Type", "application/json"}};
      request.body = json::compact(*body);
    }
    auto answer = client->send(request);
    if (!answer) return std::unexpected(fmt::format("网络错误: {}", answer.error()));
    return answer;
  };

  auto first = send(std::move(*token));
  // Network errors and every status except 401 on the first try go back to the caller unchanged.
  if (!first || first->status != 401) return first;

  log::warn(kTarget, "[self_service] {} {} 401, 尝试刷新 account_token 重试一次", method, path);
  auto renewed = device_auth::refresh_account_token(hardware_id);
  if (!renewed) return std::unexpected(renewed.error());

  auto second = send(std::move(*renewed));
  // Unlike the device token, a refused account token logs nobody out: the stored login stays as it is.
  if (second && second->status == 401) {
    // A second 401 becomes a text for the user: the viewing wording for GET, the action wording
    // for every other method.
    return std::unexpected(std::string(method == "GET" ? kRejectedAfterRenewalView : kRejectedAfterRenewalAction));
  }
  return second;
}

}  // namespace

std::string current_hardware_id() {
  return hardware::fingerprint_or_compute(hardware::load_cached_fingerprint()).id;
}

std::optional<std::string> current_device_id(std::string_view hardware_id) {
  const std::scoped_lock guard(device_auth::credentials_lock());
  auto credentials = device_auth::load_credentials(hardware_id);
  // The comparison is >=, so a token at exactly expires_at already counts as expired.
  if (!credentials || device_auth::now_secs() >= credentials->expires_at) return std::nullopt;
  return std::move(credentials->device_id);
}

std::expected<cloud::Response, std::string> account_get(std::string_view hardware_id, std::string_view path) {
  return account_request(hardware_id, "GET", path, nullptr);
}

std::expected<cloud::Response, std::string> account_delete(std::string_view hardware_id, std::string_view path) {
  return account_request(hardware_id, "DELETE", path, nullptr);
}

std::expected<cloud::Response, std::string> account_post_json(std::string_view hardware_id, std::string_view path,
                                                              const cloud::Json& body) {
  return account_request(hardware_id, "POST", path, &body);
}

std::expected<cloud::Response, std::string> account_put_json(std::string_view hardware_id, std::string_view path,
                                                             const cloud::Json& body) {
  return account_request(hardware_id, "PUT", path, &body);
}

std::expected<cloud::Response, std::string> account_patch_json(std::string_view hardware_id, std::string_view path,
                                                               const cloud::Json& body) {
  return account_request(hardware_id, "PATCH", path, &body);
}

cloud::Json take_list_field(const cloud::Json& value, std::string_view key) {
  // An array is returned whole; an object's member is returned whatever its type, without checking
  // that it is an array.
  if (value.is_array()) return value;
  if (value.is_object()) {
    if (const auto member = value.find(key); member != value.end()) return *member;
  }
  return cloud::Json::array();
}

}  // namespace quillfen::self_service

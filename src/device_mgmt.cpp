/*
 * Implements the device-management calls, each one request to a fixed service path whose body is
 * read as JSON or as records. Account requests go through account_read or account_send, which pass
 * the current hardware id to the self-service layer and run the answer through cloud::successful.
 * decode and decode_list then read the body, putting a label in front of the reader's message.
 * List answers are taken from an object member or used bare, and null flags are stripped before
 * reading. The activity feed goes through device_auth instead, and the release catalogue through a
 * plain client with no login.
 */
#include "device_mgmt.h"

#include <fmt/format.h>

#include "device_auth.h"
#include "self_service.h"
#include "text.h"

namespace quillfen::device_mgmt {

namespace {

using Answer = std::expected<cloud::Response, std::string>;

// A GET for the current hardware id; an error from the request or from cloud::successful comes
// back as the Answer's error.
Answer account_read(std::string_view path) {
  return cloud::successful(self_service::account_get(self_service::current_hardware_id(), path));
}

Answer account_send(std::string_view path, const json::Any& body) {
  return cloud::successful(self_service::account_post_json(self_service::current_hardware_id(), path, body));
}

// An empty label leaves the error untouched; label "X" with error "bad" gives "X: bad".
std::string with_label(std::string_view label, const std::string& error) {
  return label.empty() ? error : fmt::format("{}: {}", label, error);
}

// The whole body as one record (or list of records); a failure is the reader's message after `label`.
template <class T>
std::expected<T, std::string> decode(const cloud::Response& response, std::string_view label = {}) {
  auto read = json::read<T>(response.body);
  if (!read) return std::unexpected(with_label(label, read.error()));
  return read;
}

// Elements of a list taken out of an answer already read as JSON; a failure is the reader's message
// after `label`.
template <class T>
std::expected<std::vector<T>, std::string> decode_list(const json::Any& list, std::string_view label) {
  // Reads an already-parsed value rather than text, so one parsed answer can be unwrapped before
  // reading.
  auto read = json::read_document<std::vector<T>>(list);
  if (!read) return std::unexpected(with_label(label, read.error()));
  return read;
}

// The service sends a null flag where it has nothing to say; such a flag reads as absent (false).
json::Any without_null_flag(json::Any list, std::string_view flag) {
  // A non-array value comes back unchanged, so decode_list reports the wrong shape itself.
  if (!list.is_array()) return list;
  for (auto& item : list) {
    if (!item.is_object()) continue;
    // Only a null value is erased; true, false and items that are not objects are left as they
    // are.
    if (const auto member = item.find(flag); member != item.end() && member->is_null()) item.erase(member);
  }
  return list;
}

// The member `key` of an object; an empty array when there is none.
json::Any member_or_empty_list(const json::Any& value, std::string_view key) {
  // A non-object answer or a missing key gives an empty array, so the list calls return an empty
  // vector instead of failing.
  if (value.is_object()) {
    if (const auto member = value.find(key); member != value.end()) return *member;
  }
  return json::Any::array();
}

// Every string id placed in a path goes through this before formatting.
std::string segment(std::string_view id) { return cloud::percent_encode(id); }

// Only a read failure gets the label; a failed request keeps its own message.
std::expected<json::Any, std::string> account_json(std::string_view path, std::string_view label = {}) {
  auto answer = account_read(path);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decode<json::Any>(*answer, label);
}

// The POST counterpart of account_json, with the same error rule.
std::expected<json::Any, std::string> account_post_for_json(std::string_view path, const json::Any& body,
                                                           std::string_view label = {}) {
  auto answer = account_send(path, body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decode<json::Any>(*answer, label);
}

// Both dispatch entry points end here; a read failure is labelled, a request failure is not.
std::expected<DispatchResponse, std::string> dispatch(const json::Any& body) {
  auto answer = account_send("/api/v1/me/dispatch", body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto response = read_dispatch_response(*answer);
  if (!response) return std::unexpected(with_label("下发响应解析失败", response.error()));
  return response;
}

}  // namespace

// The answer is expected as an object with a `devices` list.
std::expected<std::vector<DeviceOverview>, std::string> list_my_devices() {
  auto body = account_json("/api/v1/me/devices");
  if (!body) return std::unexpected(std::move(body.error()));
  return decode_list<DeviceOverview>(member_or_empty_list(*body, "devices"), "设备列表解析失败");
}

std::expected<DeviceOverview, std::string> get_device_detail(std::string_view device_id) {
  // Unlike the list, the body is read whole as one record.
  auto answer = account_read(fmt::format("/api/v1/me/devices/{}", segment(device_id)));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decode<DeviceOverview>(*answer, "设备详情解析失败");
}

std::expected<void, std::string> rename_device(std::string_view device_id, std::string_view name) {
  const auto trimmed = text::trim(name);
  if (trimmed.empty()) return std::unexpected(std::string(kEmptyName));
  json::Any body = json::Any::object();
  body["device_name"] = std::string(trimmed);
  // A PATCH whose answer body is ignored; only success or failure is reported.
  auto answer = cloud::successful(self_service::account_patch_json(
      self_service::current_hardware_id(), fmt::format("/api/v1/me/devices/{}/name", segment(device_id)), body));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

std::expected<std::vector<DeviceTask>, std::string> list_device_tasks(std::string_view device_id) {
  auto body = account_json(fmt::format("/api/v1/me/devices/{}/tasks", segment(device_id)));
  if (!body) return std::unexpected(std::move(body.error()));
  // The service answers either the bare list or an object holding it under `tasks`.
  const json::Any* list = &*body;
  // The pointer stays valid because `body` lives until the return.
  if (body->is_object()) {
    if (const auto member = body->find("tasks"); member != body->end()) list = &*member;
  }
  // A null `has_report` is removed, so that field reads as its default.
  return decode_list<DeviceTask>(without_null_flag(*list, "has_report"), "运维记录解析失败");
}

std::expected<json::Any, std::string> get_device_task_report(std::string_view task_id) {
  return account_json(fmt::format("/api/v1/me/tasks/{}", segment(task_id)));
}

std::expected<json::Any, std::string> get_task_postmortem(std::string_view task_id) {
  return account_json(fmt::format("/api/v1/me/tasks/{}/postmortem", segment(task_id)));
}

std::expected<json::Any, std::string> get_device_treatments(std::string_view device_id) {
  // The limit of 20 is fixed in the query.
  return account_json(fmt::format("/api/v1/me/devices/{}/treatments?limit=20", segment(device_id)));
}

std::expected<std::vector<ActivityItem>, std::string> get_device_activity() {
  auto answer =
      cloud::successful(device_auth::device_get(self_service::current_hardware_id(), "/api/home/device/activity", {}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Decoding needs the `items` member; only the items are returned.
  auto response = decode<ActivityResponse>(*answer);
  if (!response) return std::unexpected(std::move(response.error()));
  return std::move(response->items);
}

std::expected<std::vector<PendingGate>, std::string> get_pending_gates() {
  auto answer = account_read("/api/v1/me/pending-gates");
  if (!answer) return std::unexpected(std::move(answer.error()));
  // This answer is a bare array, not an object holding one.
  return decode<std::vector<PendingGate>>(*answer, "审批列表解析失败");
}

std::expected<ApprovalCard, std::string> get_approval_card(std::string_view task_id) {
  auto answer = account_read(fmt::format("/api/v1/me/approval-card/{}", segment(task_id)));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decode<ApprovalCard>(*answer, "审批卡解析失败");
}

std::expected<json::Any, std::string> approve_task(std::string_view task_id, bool approved) {
  // The body is just {"approved": <flag>}; the answer is returned as unread JSON.
  return account_post_for_json(fmt::format("/api/v1/me/tasks/{}/approve", segment(task_id)),
                               json::Any{{"approved", approved}});
}

std::expected<DispatchResponse, std::string> read_dispatch_response(const cloud::Response& response) {
  // No label here; dispatch adds its own.
  return decode<DispatchResponse>(response);
}

std::expected<DispatchResponse, std::string> dispatch_pc_task(std::string_view playbook_name) {
  // Without a device id for this hardware id, the call fails before any request is sent.
  const auto device_id = self_service::current_device_id(self_service::current_hardware_id());
  if (!device_id) return std::unexpected(std::string(kNoDeviceLogin));
  json::Any body = json::Any::object();
  body["playbook_name"] = std::string(playbook_name);
  // The version is sent as an explicit JSON null rather than left out.
  body["playbook_version"] = nullptr;
  body["carrier"] = "pc";
  body["device_id"] = *device_id;
  return dispatch(body);
}

std::expected<DispatchResponse, std::string> dispatch_server_task(std::string_view playbook_name,
                                                                  std::optional<std::int64_t> playbook_version,
                                                                  std::int64_t server_id) {
  json::Any body = json::Any::object();
  body["playbook_name"] = std::string(playbook_name);
  // A missing version is sent as null, as for the PC.
  body["playbook_version"] = playbook_version ? json::Any(*playbook_version) : json::Any(nullptr);
  body["carrier"] = "server";
  body["server_id"] = server_id;
  return dispatch(body);
}

std::expected<json::Any, std::string> get_dispatch_options() {
  return account_json("/api/v1/me/dispatch/options", "下发选项解析失败");
}

std::expected<json::Any, std::string> list_my_servers() {
  // An account request although its path lies under /api/home/.
  return account_json("/api/home/servers", "服务器列表解析失败");
}

std::expected<json::Any, std::string> server_agent_upgrade(std::int64_t server_db_id) {
  // The integer id needs no percent-encoding; the body is an empty object.
  return account_post_for_json(fmt::format("/api/v1/me/servers/{}/agent-upgrade", server_db_id), json::Any::object(),
                               "升级响应解析失败");
}

std::expected<json::Any, std::string> get_releases() {
  // Built outside the self-service layer, so no login is attached to this request.
  auto client = cloud::http_client();
  if (!client) return std::unexpected(std::move(client.error()));
  cloud::Request request;
  request.url = cloud::api_base() + "/api/v1/releases";
  auto sent = client->send(request);
  // Only a failed send gets the network prefix; an error from cloud::successful is passed on
  // unchanged.
  if (!sent) return std::unexpected(fmt::format("网络错误: {}", sent.error()));
  const auto answer = cloud::successful(std::move(sent));
  if (!answer) return std::unexpected(answer.error());
  return decode<json::Any>(*answer, "版本目录解析失败");
}

std::expected<std::vector<LinkLocationEntry>, std::string> get_linkage_locations() {
  auto body = account_json("/api/v1/me/linkage/locations");
  if (!body) return std::unexpected(std::move(body.error()));
  // The `devices` member is unwrapped first, then a null `entitled` is dropped so it reads as its
  // default.
  return decode_list<LinkLocationEntry>(without_null_flag(member_or_empty_list(*body, "devices"), "entitled"),
                                        "位置列表解析失败");
}

std::expected<json::Any, std::string> locate_device(std::string_view device_id) {
  // An empty object is posted; a read failure of the answer carries no label.
  return account_post_for_json(fmt::format("/api/v1/me/linkage/devices/{}/locate", segment(device_id)),
                               json::Any::object());
}

}  // namespace quillfen::device_mgmt

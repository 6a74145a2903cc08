#pragma once

// The account's devices and the work the cloud does on them: the device list and details, renaming,
// the tasks of a device with their reports, the tasks waiting at an approval gate, dispatching a playbook
// to this PC or to a server, the account's servers, the locations of the devices and the remote ring.
//
// Every operation is one exchange with the service, run on the caller's thread; nothing is cached.
// Account-side operations use the account token, the activity feed of this PC the device token and the
// release catalogue none. The error is a text for the user.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account_records.h"
#include "cloud_client.h"
#include "json/record.h"

namespace quillfen::device_mgmt {

inline constexpr std::string_view kEmptyName = "设备名不能为空";
inline constexpr std::string_view kNoDeviceLogin = "未登录或凭证已过期，请先短信登录后再操作";

// One task the cloud dispatched to a device, as listed for the account.
struct DeviceTask {
  std::string task_id;
  std::string playbook_name;
  std::string state;
  std::optional<std::string> state_label;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> gate_reason;
  std::optional<std::string> note;
  bool has_report = false;
  std::optional<std::string> summary_text;
  std::optional<std::string> fallback_status;

  bool operator==(const DeviceTask&) const = default;
};

constexpr auto json_record(const DeviceTask*) {
  using R = DeviceTask;
  return json::record<R>("DeviceTask", json::required("task_id", &R::task_id),
                         json::required("playbook_name", &R::playbook_name), json::required("state", &R::state),
                         json::optional("state_label", &R::state_label), json::optional("created_at", &R::created_at),
                         json::optional("updated_at", &R::updated_at), json::optional("gate_reason", &R::gate_reason),
                         json::optional("note", &R::note), json::defaulted("has_report", &R::has_report),
                         json::optional("summary_text", &R::summary_text),
                         json::optional("fallback_status", &R::fallback_status));
}

// One task waiting at an approval gate. `server_id` is whatever JSON value the service sends.
struct PendingGate {
  std::string task_id;
  std::string playbook;
  std::string carrier;
  std::optional<json::Any> server_id;
  std::optional<std::string> state;
  std::string danger_level;
  std::optional<std::string> gate_reason;
  std::optional<std::string> created_at;

  bool operator==(const PendingGate&) const = default;
};

constexpr auto json_record(const PendingGate*) {
  using R = PendingGate;
  return json::record<R>("PendingGate", json::required("task_id", &R::task_id), json::required("playbook", &R::playbook),
                         json::required("carrier", &R::carrier), json::optional("server_id", &R::server_id),
                         json::optional("state", &R::state), json::required("danger_level", &R::danger_level),
                         json::optional("gate_reason", &R::gate_reason), json::optional("created_at", &R::created_at));
}

// What the owner is shown before deciding on a gated task; `body_yaml` is the playbook, kept unparsed.
struct ApprovalCard {
  std::string task_id;
  std::string playbook;
  std::string carrier;
  std::optional<json::Any> server_id;
  std::string danger_level;
  std::int64_t step_count = 0;
  bool has_rollback = false;
  std::optional<std::string> gate_reason;
  std::string body_yaml;
  std::optional<std::string> created_at;

  bool operator==(const ApprovalCard&) const = default;
};

constexpr auto json_record(const ApprovalCard*) {
  using R = ApprovalCard;
  return json::record<R>("ApprovalCard", json::required("task_id", &R::task_id),
                         json::required("playbook", &R::playbook), json::required("carrier", &R::carrier),
                         json::optional("server_id", &R::server_id), json::required("danger_level", &R::danger_level),
                         json::required("step_count", &R::step_count), json::required("has_rollback", &R::has_rollback),
                         json::optional("gate_reason", &R::gate_reason), json::required("body_yaml", &R::body_yaml),
                         json::optional("created_at", &R::created_at));
}

// The service's answer to a dispatch; a `state` of "awaiting_approval" means the task waits at a gate.
struct DispatchResponse {
  std::string task_id;
  std::string playbook;
  std::string carrier;
  std::optional<std::string> device_id;
  std::string state;
  std::optional<std::string> created_at;

  bool operator==(const DispatchResponse&) const = default;
};

constexpr auto json_record(const DispatchResponse*) {
  using R = DispatchResponse;
  return json::record<R>("DispatchResponse", json::required("task_id", &R::task_id),
                         json::required("playbook", &R::playbook), json::required("carrier", &R::carrier),
                         json::optional("device_id", &R::device_id), json::required("state", &R::state),
                         json::optional("created_at", &R::created_at));
}

// One task in this PC's activity feed.
struct ActivityItem {
  std::string task_id;
  std::string playbook_name;
  std::string state;
  std::optional<std::string> state_label;
  std::optional<std::string> summary;
  std::optional<std::string> gate_reason;
  std::optional<std::string> created_at;

  bool operator==(const ActivityItem&) const = default;
};

constexpr auto json_record(const ActivityItem*) {
  using R = ActivityItem;
  return json::record<R>("ActivityItem", json::required("task_id", &R::task_id),
                         json::required("playbook_name", &R::playbook_name), json::required("state", &R::state),
                         json::optional("state_label", &R::state_label), json::optional("summary", &R::summary),
                         json::optional("gate_reason", &R::gate_reason), json::optional("created_at", &R::created_at));
}

// The activity answer; only its items are handed on.
struct ActivityResponse {
  std::vector<ActivityItem> items;
};

constexpr auto json_record(const ActivityResponse*) {
  return json::record<ActivityResponse>("ActivityResponse", json::required("items", &ActivityResponse::items));
}

// One device's location entry. `location` is passed on as the service sends it.
struct LinkLocationEntry {
  std::string device_id;
  bool entitled = false;
  std::optional<json::Any> location;

  bool operator==(const LinkLocationEntry&) const = default;
};

constexpr auto json_record(const LinkLocationEntry*) {
  using R = LinkLocationEntry;
  return json::record<R>("LinkLocationEntry", json::required("device_id", &R::device_id),
                         json::defaulted("entitled", &R::entitled), json::optional("location", &R::location));
}

// Devices and their tasks.
std::expected<std::vector<DeviceOverview>, std::string> list_my_devices();
std::expected<DeviceOverview, std::string> get_device_detail(std::string_view device_id);
// Sends `name` without the white space around it; a blank name sends nothing.
std::expected<void, std::string> rename_device(std::string_view device_id, std::string_view name);
std::expected<std::vector<DeviceTask>, std::string> list_device_tasks(std::string_view device_id);
std::expected<json::Any, std::string> get_device_task_report(std::string_view task_id);
std::expected<json::Any, std::string> get_task_postmortem(std::string_view task_id);
std::expected<json::Any, std::string> get_device_treatments(std::string_view device_id);
std::expected<std::vector<ActivityItem>, std::string> get_device_activity();

// Approvals, dispatch and servers.
std::expected<std::vector<PendingGate>, std::string> get_pending_gates();
std::expected<ApprovalCard, std::string> get_approval_card(std::string_view task_id);
std::expected<json::Any, std::string> approve_task(std::string_view task_id, bool approved);
// The answer's body read whole as a DispatchResponse; the error is the reader's own message.
std::expected<DispatchResponse, std::string> read_dispatch_response(const cloud::Response& response);
// Always targets this PC: the device id of the stored login, while its device token holds.
std::expected<DispatchResponse, std::string> dispatch_pc_task(std::string_view playbook_name);
std::expected<DispatchResponse, std::string> dispatch_server_task(std::string_view playbook_name,
                                                                  std::optional<std::int64_t> playbook_version,
                                                                  std::int64_t server_id);
std::expected<json::Any, std::string> get_dispatch_options();
std::expected<json::Any, std::string> list_my_servers();
std::expected<json::Any, std::string> server_agent_upgrade(std::int64_t server_db_id);
std::expected<json::Any, std::string> get_releases();

// Locations and the remote ring (which reaches the device through its next heartbeat).
std::expected<std::vector<LinkLocationEntry>, std::string> get_linkage_locations();
std::expected<json::Any, std::string> locate_device(std::string_view device_id);

}  // namespace quillfen::device_mgmt

#pragma once

// The small records around transfers between the account's devices: the approved transfers this device
// should send (fetched from the service) and a transfer announced to this device as receiver.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud_client.h"
#include "json/record.h"

namespace quillfen::linkage {

inline constexpr std::string_view kPendingSendPath = "/api/v1/device/linkage/pending-send";

// How a receive's refusals to write into the chosen folder begin, each followed by the path it names: another
// receive writing there, a folder or a temporary file's name taken or swapped, anything the system refused.
// Nothing else a receive fails with begins so. The page offers a transfer that failed so again, for another
// folder; its copy of these leads (web/src/pages/linkage/linkage.ts) is held to these by its tests.
inline constexpr std::string_view kBusyDestinationLead = "另一个接收任务正在写入 ";
inline constexpr std::string_view kDestinationLead = "目标位置 ";
inline constexpr std::string_view kPartFileLead = "临时文件位置 ";
inline constexpr std::string_view kWriteLead = "写入 ";

struct PendingSendTask {
  std::string task_id;
  std::string root_label;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::string status;  // the service's state of the task, passed on unread
  std::string target_device_id;
  std::optional<std::string> target_pubkey;  // base64 X25519 key; none while the target has not enabled transfers
};

constexpr auto json_record(const PendingSendTask*) {
  using P = PendingSendTask;
  return json::record<P>("PendingSendTask", json::required("task_id", &P::task_id),
                         json::required("root_label", &P::root_label), json::required("file_count", &P::file_count),
                         json::required("total_bytes", &P::total_bytes), json::required("status", &P::status),
                         json::required("target_device_id", &P::target_device_id),
                         json::optional("target_pubkey", &P::target_pubkey));
}

struct IncomingTransfer {
  std::string task_id;
  std::string root_label;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> source_device_name;
};

constexpr auto json_record(const IncomingTransfer*) {
  using I = IncomingTransfer;
  return json::record<I>("IncomingTransfer", json::required("task_id", &I::task_id),
                         json::required("root_label", &I::root_label), json::required("file_count", &I::file_count),
                         json::required("total_bytes", &I::total_bytes),
                         json::optional("source_device_name", &I::source_device_name));
}

// Payload of the `transfer-progress` event; `error` is left out of the JSON when there is none.
struct TransferProgress {
  std::string task_id;
  std::string direction;  // "send" or "recv"
  std::uint64_t sent_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::string status;  // "running", "done" or "error"
  std::optional<std::string> error;
};

cloud::Json progress_to_json(const TransferProgress& progress);

inline constexpr std::string_view kAlreadyRunning = "该任务已在传输中";

// Claims `key` ("send:{task}" or "recv:{task}") in the process-wide list of running transfers.
std::expected<void, std::string> transfer_guard(std::string_view key);
void release_transfer_guard(std::string_view key);

// One held claim of the list of running transfers, released when the object goes.
class TransferClaim {
 public:
  // Refused with kAlreadyRunning while the key is held.
  static std::expected<TransferClaim, std::string> take(std::string_view key);
  TransferClaim(TransferClaim&& other) noexcept : key_(std::exchange(other.key_, std::nullopt)) {}
  TransferClaim& operator=(TransferClaim&&) = delete;
  TransferClaim(const TransferClaim&) = delete;
  TransferClaim& operator=(const TransferClaim&) = delete;
  ~TransferClaim() {
    if (key_) release_transfer_guard(*key_);
  }

 private:
  explicit TransferClaim(std::string key) : key_(std::move(key)) {}
  std::optional<std::string> key_;
};

// A receive's hold on its destination folder while it writes there: no other receive of this process
// writes into that folder, into a folder inside it or into one that holds it, so none can take or remove
// another one's files. Released when the object goes.
class DestinationHold {
 public:
  // `folder` as weakly_canonical gives it; refused, naming `shown`, while it overlaps a held folder.
  static std::expected<DestinationHold, std::string> take(const std::filesystem::path& folder,
                                                          const std::filesystem::path& shown);
  DestinationHold(DestinationHold&& other) noexcept : folder_(std::exchange(other.folder_, std::nullopt)) {}
  DestinationHold& operator=(DestinationHold&&) = delete;
  DestinationHold(const DestinationHold&) = delete;
  DestinationHold& operator=(const DestinationHold&) = delete;
  ~DestinationHold();

 private:
  explicit DestinationHold(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::optional<std::filesystem::path> folder_;
};

// The approved transfers this device should send, in the service's order: the answer's `tasks` (none when
// the member is missing). The error is the request's text, the service's error text, or
// "pending-send 解析失败: …" when `tasks` is not a list of such tasks (one bad task fails the whole list).
std::expected<std::vector<PendingSendTask>, std::string> fetch_pending_sends(std::string_view hardware_id);

// The list as one line of JSON, each task's keys in declaration order.
std::string pending_sends_to_json(const std::vector<PendingSendTask>& tasks);

}  // namespace quillfen::linkage

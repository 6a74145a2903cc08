#include "linkage/transfers.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "device_auth.h"

namespace quillfen::linkage {

std::expected<std::vector<PendingSendTask>, std::string> fetch_pending_sends(std::string_view hardware_id) {
  auto answer = cloud::successful(device_auth::device_get(hardware_id, kPendingSendPath, {}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const auto body = json::read<cloud::Json>(answer->body);
  if (!body) return std::unexpected(std::string(cloud::kDecodeError));
  if (!body->is_object() || !body->contains("tasks")) return std::vector<PendingSendTask>{};
  auto tasks = json::read_document<std::vector<PendingSendTask>>((*body)["tasks"]);
  if (!tasks) return std::unexpected(fmt::format("pending-send 解析失败: {}", tasks.error()));
  return std::move(*tasks);
}

namespace {

struct RunningTransfers {
  std::mutex lock;
  std::vector<std::string> keys;
};

RunningTransfers& running() {
  static RunningTransfers transfers;
  return transfers;
}

}  // namespace

cloud::Json progress_to_json(const TransferProgress& progress) {
  cloud::Json json = {{"task_id", progress.task_id},         {"direction", progress.direction},
                      {"sent_bytes", progress.sent_bytes},   {"total_bytes", progress.total_bytes},
                      {"status", progress.status}};
  if (progress.error) json["error"] = *progress.error;
  return json;
}

std::expected<void, std::string> transfer_guard(std::string_view key) {
  auto& transfers = running();
  const std::scoped_lock guard(transfers.lock);
  if (std::ranges::find(transfers.keys, key) != transfers.keys.end()) return std::unexpected(std::string(kAlreadyRunning));
  transfers.keys.emplace_back(key);
  return {};
}

void release_transfer_guard(std::string_view key) {
  auto& transfers = running();
  const std::scoped_lock guard(transfers.lock);
  std::erase(transfers.keys, key);
}

std::expected<TransferClaim, std::string> TransferClaim::take(std::string_view key) {
  std::string owned(key);  // made before the claim, so nothing can throw between the claim and its holder
  if (auto claimed = transfer_guard(owned); !claimed) return std::unexpected(std::move(claimed.error()));
  return TransferClaim(std::move(owned));
}

std::string pending_sends_to_json(const std::vector<PendingSendTask>& tasks) {
  return json::compact(json::write(tasks));
}

}  // namespace quillfen::linkage

/*
 * Keeps two process-wide registries behind mutexes: keys of running transfers and destination
 * folders held by receives. Each entry is added through a static take that refuses duplicates or
 * overlaps, and the owning object's destructor removes it again. The file also fetches pending
 * sends from the service and writes progress and pending tasks as JSON.
 */
#include "linkage/transfers.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "device_auth.h"
#include "linkage/crypto.h"

namespace quillfen::linkage {

std::expected<std::vector<PendingSendTask>, std::string> fetch_pending_sends(std::string_view hardware_id) {
  auto answer = cloud::successful(device_auth::device_get(hardware_id, kPendingSendPath, {}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const auto body = json::read<cloud::Json>(answer->body);
  if (!body) return std::unexpected(std::string(cloud::kDecodeError));
  // A body that is not an object, or has no tasks member, gives an empty list rather than an
  // error.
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

// A function-local static, created on first use with thread-safe initialisation.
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
  // The search and the append happen under one lock, so two takes of the same key cannot both
  // succeed.
  if (std::ranges::find(transfers.keys, key) != transfers.keys.end()) return std::unexpected(std::string(kAlreadyRunning));
  transfers.keys.emplace_back(key);
  return {};
}

void release_transfer_guard(std::string_view key) {
  auto& transfers = running();
  const std::scoped_lock guard(transfers.lock);
  // Erases every equal entry; because the guard refuses duplicates, there is at most one.
  std::erase(transfers.keys, key);
}

std::expected<TransferClaim, std::string> TransferClaim::take(std::string_view key) {
  std::string owned(key);  // made before the claim, so nothing can throw between the claim and its holder
  if (auto claimed = transfer_guard(owned); !claimed) return std::unexpected(std::move(claimed.error()));
  return TransferClaim(std::move(owned));
}

namespace {

struct HeldDestinations {
  std::mutex lock;
  std::vector<std::filesystem::path> folders;
};

HeldDestinations& held_destinations() {
  static HeldDestinations held;
  return held;
}

// The same folder, or one inside the other.
bool overlap(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Compares path components, not characters. /a/b and /a/b/c overlap because a runs out first,
  // while /a/bc and /a/b differ at their last component and do not overlap.
  const auto [a_end, b_end] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return a_end == a.end() || b_end == b.end();
}

}  // namespace

std::expected<DestinationHold, std::string> DestinationHold::take(const std::filesystem::path& folder,
                                                                  const std::filesystem::path& shown) {
  auto& held = held_destinations();
  const std::scoped_lock guard(held.lock);
  // Every held folder is checked under the lock, so a take that passes here cannot race another
  // one.
  if (std::ranges::any_of(held.folders, [&](const auto& other) { return overlap(folder, other); })) {
    return std::unexpected(
        fmt::format("{}{}，请等它完成或选择其他保存目录", kBusyDestinationLead, path_text(shown)));
  }
  held.folders.reserve(held.folders.size() + 1);  // so that nothing can throw once the hold exists
  DestinationHold hold(folder);
  held.folders.push_back(folder);
  return hold;
}

DestinationHold::~DestinationHold() {
  // A moved-from hold has no folder and releases nothing.
  if (!folder_) return;
  auto& held = held_destinations();
  const std::scoped_lock guard(held.lock);
  // Removes only the first equal entry; the overlap check keeps equal folders from being held
  // twice.
  if (const auto found = std::ranges::find(held.folders, *folder_); found != held.folders.end()) held.folders.erase(found);
}

std::string pending_sends_to_json(const std::vector<PendingSendTask>& tasks) {
  return json::compact(json::write(tasks));
}

}  // namespace quillfen::linkage

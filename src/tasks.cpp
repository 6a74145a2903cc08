/*
 * Polls the service for execution tasks pending on this device and moves each one through its
 * states. task_poll_loop calls task_poll_once, then sleeps for a freshly read interval.
 * task_poll_once fetches and parses the list and hands each task to handle_task. handle_task posts
 * progress steps with a rising sequence number, runs the playbook, and posts the final state and a
 * report. After a successful "pc_clean", it sends an experience report once per task id,
 * deduplicated by ExperienceKeys and kept in a state file.
 */
#include "tasks.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "cloud_client.h"
#include "device_auth.h"
#include "log.h"
#include "platform/platform.h"
#include "state_file.h"

namespace quillfen::tasks {

namespace {

constexpr std::string_view kExperienceTarget = experience::kTarget;
// Key for each position when a pending entry arrives as an array instead of an object.
constexpr std::string_view kFieldOrder[] = {"task_id", "playbook", "version", "state", "seq", "danger_level"};

std::string task_path(std::string_view task_id, std::string_view leaf) {
  return fmt::format("/api/v1/execution/tasks/{}/{}", cloud::percent_encode(task_id), leaf);
}

// An array is first rebuilt as an object under kFieldOrder's keys and then read like any object
// entry. The version must also fit an i32, so 3000000000 is rejected even though it reads.
std::expected<PendingTask, std::string> read_entry(const json::Any& entry) {
  json::Any object = entry;
  if (entry.is_array()) {
    if (entry.size() != std::size(kFieldOrder)) {
      return std::unexpected(fmt::format("invalid length {}, expected struct PendingTask with 6 elements", entry.size()));
    }
    object = json::Any::object();
    for (std::size_t i = 0; i < std::size(kFieldOrder); ++i) object[std::string(kFieldOrder[i])] = entry[i];
  }
  auto task = json::read_document<PendingTask>(object);
  if (!task) return std::unexpected(task.error());
  if (task->version < std::numeric_limits<std::int32_t>::min() || task->version > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected i32", task->version));
  }
  return task;
}

// A transport error, any status outside 2xx or an unreadable body fails the whole poll, not single
// tasks.
std::expected<std::vector<PendingTask>, std::string> fetch_pending(std::string_view hardware_id) {
  auto answer = device_auth::device_get(hardware_id, kPendingPath, {});
  if (!answer) return std::unexpected(answer.error());
  if (!cloud::is_success(answer->status)) return std::unexpected(fmt::format("pending 返回 {}", cloud::status_text(answer->status)));
  return read_pending_list(answer->body);
}

std::expected<void, std::string> post_report(std::string_view hardware_id, std::string_view task_id,
                                             const playbooks::PlaybookOutcome& outcome, std::string_view final_state) {
  // Assembled in code, so its keys go out in ascending order; each step keeps its record's order.
  std::map<std::string, cloud::Json, std::less<>> members;
  cloud::Json& steps = members["steps"] = cloud::Json::array();
  for (const auto& step : outcome.steps) steps.push_back(playbooks::step_to_json(step));
  members["error"] = outcome.error ? cloud::Json(*outcome.error) : cloud::Json(nullptr);
  members["final_state"] = final_state;
  if (outcome.metrics.is_object()) {
    for (const auto& [key, value] : outcome.metrics.items()) members[key] = value;
  }
  cloud::Json body = cloud::Json::object();
  for (auto& [key, value] : members) body[key] = std::move(value);
  auto answer = device_auth::device_post(hardware_id, task_path(task_id, "report"), body);
  if (!answer) return std::unexpected(answer.error());
  if (!cloud::is_success(answer->status)) return std::unexpected(fmt::format("report 返回 {}", cloud::status_text(answer->status)));
  return {};
}

void report_clean_experience(std::string_view task_id, const playbooks::PlaybookOutcome& outcome, const PollParts& parts) {
  // A null key set means no deduplication; a claimed key stays claimed even when no sender is set.
  if (parts.experience_keys != nullptr && !parts.experience_keys->claim(task_id)) {
    log::info(kExperienceTarget, "[experience] 任务 {} 已上报过经验，本次跳过（幂等）", task_id);
    return;
  }
  experience::ExperienceReport report{.symptom_summary = "垃圾清理",
                                      .symptom_tags = {"disk.system_space_low"},
                                      .action_taken = "pc_clean/m3_disk",
                                      .outcome = "success",
                                      .root_cause = std::nullopt,
                                      .safety_level = 1,
                                      .metric_before = std::nullopt,
                                      .metric_after = std::nullopt,
                                      .user_confirmed = true};
  // metric_after is sent only for a non-empty metrics object.
  if (outcome.metrics.is_object() && !outcome.metrics.empty()) report.metric_after = outcome.metrics;
  if (parts.send_experience) parts.send_experience(std::move(report));
}

// A playbook that breaks off fails its task instead of ending the poller thread (and the process with it).
playbooks::PlaybookOutcome run_guarded(const PollParts& parts, std::string_view playbook) {
  try {
    return parts.run_playbook(playbook);
  } catch (const std::exception& error) {
    // Both catches give an outcome with an error and no steps, so handle_task takes the "failed"
    // path and still sends the report.
    return playbooks::PlaybookOutcome{.steps = {}, .metrics = json::Any::object(), .error = fmt::format("剧本执行出错：{}", error.what())};
  } catch (...) {
    return playbooks::PlaybookOutcome{.steps = {}, .metrics = json::Any::object(), .error = "剧本执行出错"};
  }
}

// Walks one task through its states; the error ends its handling for this cycle.
std::expected<void, std::string> handle_task(std::string_view hardware_id, const PendingTask& task, const PollParts& parts) {
  // A local copy that each post advances before sending. For seq 4 on a low-danger queued task:
  // precheck 5, snapshot 6, running 7, verifying 8, done 9.
  std::int64_t seq = task.seq;
  const auto post = [&](std::string_view state, const std::optional<std::string>& note = std::nullopt) {
    return post_task_progress(hardware_id, task.task_id, seq, state, note);
  };

  // A queued task of any danger level other than "low" only walks the states up to approval; no
  // playbook runs in this cycle.
  if (task.state == "queued" && task.danger_level != "low") {
    for (const std::string_view state : {"precheck", "snapshot", "gate", "awaiting_approval"}) {
      if (auto posted = post(state); !posted) return posted;
    }
    log::info(kTarget, "[tasks] 任务 {} 已挂起待审批", task.task_id);
    return {};
  }
  if (task.state == "queued") {
    for (const std::string_view state : {"precheck", "snapshot", "running"}) {
      if (auto posted = post(state); !posted) return posted;
    }
  } else if (task.state != "running") {
    log::warn(kTarget, "[tasks] 任务 {} 状态 {} 不在处理范围", task.task_id, task.state);
    return {};
  }

  const auto outcome = run_guarded(parts, task.playbook);
  std::string_view final_state = "done";
  if (!outcome.error) {
    for (const std::string_view state : {"verifying", "done"}) {
      if (auto posted = post(state); !posted) return posted;
    }
  } else {
    final_state = "failed";
    // The error text goes as the note, and "verifying" is skipped.
    if (auto posted = post("failed", outcome.error); !posted) return posted;
  }
  // The report follows the final state; a failed post returns earlier, so no report is sent for
  // it.
  if (auto reported = post_report(hardware_id, task.task_id, outcome, final_state); !reported) return reported;
  if (!outcome.error && task.playbook == "pc_clean") report_clean_experience(task.task_id, outcome, parts);
  log::info(kTarget, "[tasks] 任务 {} 终态 {}", task.task_id, final_state);
  return {};
}

}  // namespace

// One malformed entry fails the whole list, and no task of that poll is handled.
std::expected<std::vector<PendingTask>, std::string> read_pending_list(std::string_view body) {
  auto document = json::read<json::Any>(body);
  if (!document) return std::unexpected(document.error());
  if (!document->is_array()) {
    return std::unexpected(json::invalid_type_text(*document, "a sequence"));
  }
  std::vector<PendingTask> list;
  for (const auto& entry : *document) {
    auto task = read_entry(entry);
    if (!task) return std::unexpected(task.error());
    list.push_back(std::move(*task));
  }
  return list;
}

// Read again on every call, so a changed interval applies from the next sleep; it is capped at
// kMaxPollSecs.
std::uint64_t task_poll_secs() { return std::min(platform::interval_secs(kPollVariable, kDefaultPollSecs), kMaxPollSecs); }

std::expected<void, std::string> post_task_progress(std::string_view hardware_id, std::string_view task_id,
                                                    std::int64_t& seq, std::string_view state,
                                                    const std::optional<std::string>& note) {
  // The number rises before sending and stops at the int64 maximum instead of overflowing; the
  // caller's copy has risen even when the post fails.
  if (seq < std::numeric_limits<std::int64_t>::max()) ++seq;
  // In ascending key order, as every body assembled in code.
  cloud::Json body = cloud::Json::object();
  // Keys are set in ascending order; a missing note goes as JSON null.
  body["note"] = note ? cloud::Json(*note) : cloud::Json(nullptr);
  body["seq"] = seq;
  body["state"] = state;
  auto answer = device_auth::device_post(hardware_id, task_path(task_id, "progress"), body);
  if (!answer) return std::unexpected(answer.error());
  if (!cloud::is_success(answer->status)) {
    return std::unexpected(fmt::format("progress {} 返回 {}", state, cloud::status_text(answer->status)));
  }
  return {};
}

// Loads the stored keys on the first claim, under the lock; a missing or unreadable file starts an
// empty set. A key already present gives false. Past kMaxExperienceKeys, the oldest keys are
// dropped. A failed write is logged and the claim still succeeds, so deduplication then lasts only
// for this process.
bool ExperienceKeys::claim(std::string_view task_id) {
  const std::string key = fmt::format("task:{}", task_id);
  const std::scoped_lock guard(lock_);
  if (!keys_) {
    keys_.emplace();
    if (const auto text = state_file::read(kExperienceKeysFile)) {
      if (auto stored = json::read<std::vector<std::string>>(*text)) keys_->assign(stored->begin(), stored->end());
    }
  }
  if (std::ranges::find(*keys_, key) != keys_->end()) return false;
  keys_->push_back(key);
  while (keys_->size() > kMaxExperienceKeys) keys_->pop_front();
  json::Any stored = json::Any::array();
  for (const auto& kept : *keys_) stored.push_back(kept);
  if (auto written = state_file::write(kExperienceKeysFile, stored.dump(2)); !written) {
    log::warn(kExperienceTarget, "[experience] 幂等去重集合写盘失败（仅内存去重）: {}", written.error());
  }
  return true;
}

ExperienceKeys& experience_keys() {
  // One set shared by every caller; the language makes its first construction happen once even
  // across threads.
  static ExperienceKeys keys;
  return keys;
}

// A failed fetch is logged and left to the next cycle; a failure in one task is logged and the
// remaining tasks are still handled in order.
void task_poll_once(std::string_view hardware_id, const PollParts& parts) {
  const auto pending = fetch_pending(hardware_id);
  if (!pending) {
    log::warn(kTarget, "[tasks] 轮询失败（下轮重试）: {}", pending.error());
    return;
  }
  for (const auto& task : *pending) {
    log::info(kTarget, "[tasks] 领取任务 {} playbook={} state={} seq={} danger={}", task.task_id, task.playbook,
              task.state, task.seq, task.danger_level);
    if (auto handled = handle_task(hardware_id, task, parts); !handled) {
      log::warn(kTarget, "[tasks] 任务 {} 处理失败: {}", task.task_id, handled.error());
    }
  }
}

void task_poll_loop(std::string hardware_id) {
  log::info(kTarget, "[tasks] 任务轮询启动，间隔 {}s", task_poll_secs());
  // Never returns; each cycle sleeps after polling, so the first poll happens at once.
  while (true) {
    task_poll_once(hardware_id);
    std::this_thread::sleep_for(std::chrono::seconds(task_poll_secs()));
  }
}

}  // namespace quillfen::tasks

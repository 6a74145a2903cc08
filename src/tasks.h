#pragma once

// The cloud task poller: every so often this PC asks the service for the tasks dispatched to it, walks each
// through its progress states, holds back the dangerous ones until they are approved in the cloud, runs
// the playbooks it supports and reports their outcome; a successful clean is reported as an experience
// once per task.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "experience.h"
#include "json/record.h"
#include "playbooks.h"

namespace quillfen::tasks {

inline constexpr std::string_view kTarget = "quillfen_client::tasks";
inline constexpr std::string_view kPendingPath = "/api/v1/execution/edge/device/pending";
inline constexpr const char* kPollVariable = "ZORVAN_TASK_POLL_SEC";
inline constexpr std::uint64_t kDefaultPollSecs = 60;
// A larger setting is held here: a pause beyond it would not fit the clock's arithmetic.
inline constexpr std::uint64_t kMaxPollSecs = 365ULL * 86400;
inline constexpr std::string_view kExperienceKeysFile = "experience_reported.json";
inline constexpr std::size_t kMaxExperienceKeys = 512;

struct PendingTask {
  std::string task_id;
  std::string playbook;
  std::int64_t version = 0;  // within the signed 32-bit range; read, not used
  std::string state;
  std::int64_t seq = 0;
  std::string danger_level;
};

constexpr auto json_record(const PendingTask*) {
  using R = PendingTask;
  return json::record<R>("PendingTask", json::required("task_id", &R::task_id), json::required("playbook", &R::playbook),
                         json::required("version", &R::version), json::required("state", &R::state),
                         json::required("seq", &R::seq), json::required("danger_level", &R::danger_level));
}

// The pending list as the service sends it: an array whose entries are objects or arrays of the six values
// in field order. One unreadable entry makes the whole list unreadable.
std::expected<std::vector<PendingTask>, std::string> read_pending_list(std::string_view body);

// ZORVAN_TASK_POLL_SEC as whole seconds (`platform::parse_interval`), held at kMaxPollSecs; 60 when unset or
// not an interval.
std::uint64_t task_poll_secs();

// Adds 1 to `seq`, then posts {seq, state, note} as the task's progress.
std::expected<void, std::string> post_task_progress(std::string_view hardware_id, std::string_view task_id,
                                                    std::int64_t& seq, std::string_view state,
                                                    const std::optional<std::string>& note);

// The tasks whose clean has been reported as an experience, newest 512, kept in experience_reported.json.
class ExperienceKeys {
 public:
  // True when "task:{task_id}" was not recorded yet and now is (the caller then sends the report).
  bool claim(std::string_view task_id);

 private:
  std::mutex lock_;
  std::optional<std::deque<std::string>> keys_;  // loaded on first use
};

// The process-wide list.
ExperienceKeys& experience_keys();

struct PollParts {
  std::function<playbooks::PlaybookOutcome(std::string_view playbook)> run_playbook = [](std::string_view playbook) {
    return playbooks::run_playbook(playbook);
  };
  std::function<void(experience::ExperienceReport)> send_experience = experience::start_report;
  ExperienceKeys* experience_keys = &tasks::experience_keys();
};

// One cycle: fetch the pending list and handle each task in order. Failures are logged, never thrown.
void task_poll_once(std::string_view hardware_id, const PollParts& parts = {});

// Thread body: a cycle, then a pause of `task_poll_secs`, for as long as the process runs.
void task_poll_loop(std::string hardware_id);

}  // namespace quillfen::tasks

#pragma once

// The guardian's state file: when its rounds last ran, what they reported, and the pause the tray sets.
// Every change goes through `update_guardian_state`, which holds one process-wide lock from the read to
// the write, so two writers (the tray and the guardian) never lose each other's change.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace quillfen::guardian {

inline constexpr std::string_view kTarget = "quillfen_client::guardian";
inline constexpr std::string_view kStateFile = "guardian_state.json";
inline constexpr std::size_t kHistoryLimit = 30;

struct GuardianRun {
  std::uint64_t at = 0;
  std::vector<std::string> lines;
};

constexpr auto json_record(const GuardianRun*) {
  return json::record<GuardianRun>("GuardianRun", json::required("at", &GuardianRun::at),
                                   json::required("lines", &GuardianRun::lines));
}

struct GuardianState {
  std::uint64_t last_maintenance_at = 0;
  std::vector<std::string> last_summary;
  std::vector<GuardianRun> history;  // oldest first
  std::uint64_t paused_until = 0;    // the guardian does nothing while now is before it; 0: not paused
  std::uint64_t last_m4_patrol_at = 0;
};

constexpr auto json_record(const GuardianState*) {
  return json::record<GuardianState>(
      "GuardianState", json::defaulted("last_maintenance_at", &GuardianState::last_maintenance_at),
      json::defaulted("last_summary", &GuardianState::last_summary),
      json::defaulted("history", &GuardianState::history),
      json::defaulted("paused_until", &GuardianState::paused_until),
      json::defaulted("last_m4_patrol_at", &GuardianState::last_m4_patrol_at));
}

// The current time in whole seconds since 1970-01-01 UTC; 0 when the clock lies before that.
std::uint64_t now_unix_secs();

std::expected<std::filesystem::path, std::string> guardian_state_path();

// The stored state, or the default one (all zero, empty) when the file is missing, unreadable or invalid.
GuardianState load_guardian_state();

// Replaces the file with `state`. Callers that change a loaded state use `update_guardian_state` instead.
std::expected<void, std::string> save_guardian_state(const GuardianState& state);

// Loads the state, lets `change` edit it and saves it, all under the one lock every writer takes.
// Answers the state as saved, or the save's error (the file then keeps what it held).
std::expected<GuardianState, std::string> update_guardian_state(const std::function<void(GuardianState&)>& change);

// Appends one run and drops the oldest until at most 30 remain.
void push_guardian_history(GuardianState& state, std::uint64_t at, std::vector<std::string> lines);

}  // namespace quillfen::guardian

/*
 * Keeps the guardian's state as one JSON record in the data folder. Loading falls back to a
 * default state, and saving writes the whole record. update_guardian_state runs load, change and
 * save under one mutex, so each writer in this process starts from the previous writer's saved
 * result.
 */
#include "guardian/guardian_state.h"

#include <mutex>

#include "platform/platform.h"
#include "state_file.h"

namespace quillfen::guardian {

namespace {

// A function-local static is built on first use, and the language makes that initialization
// thread-safe.
std::mutex& state_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::uint64_t now_unix_secs() {
  const std::int64_t now = platform::host().now_unix();
  // A clock before the epoch is clamped to 0, because a negative value has no unsigned form.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

std::expected<std::filesystem::path, std::string> guardian_state_path() {
  auto folder = state_file::data_folder_path();
  if (!folder) return std::unexpected(folder.error());
  return *folder / kStateFile;
}

GuardianState load_guardian_state() {
  return state_file::read_record<GuardianState>(kStateFile).value_or(GuardianState{});
}

std::expected<void, std::string> save_guardian_state(const GuardianState& state) {
  return state_file::write(kStateFile, json::write_pretty(state));
}

std::expected<GuardianState, std::string> update_guardian_state(const std::function<void(GuardianState&)>& change) {
  const std::scoped_lock guard(state_lock());
  auto state = load_guardian_state();
  change(state);
  if (auto saved = save_guardian_state(state); !saved) return std::unexpected(saved.error());
  return state;
}

void push_guardian_history(GuardianState& state, std::uint64_t at, std::vector<std::string> lines) {
  state.history.push_back(GuardianRun{.at = at, .lines = std::move(lines)});
  if (state.history.size() > kHistoryLimit) {
    // This erases from the front, so the oldest runs go first. For example, 31 entries after the
    // push means exactly one is dropped.
    state.history.erase(state.history.begin(),
                        state.history.begin() + static_cast<std::ptrdiff_t>(state.history.size() - kHistoryLimit));
  }
}

}  // namespace quillfen::guardian

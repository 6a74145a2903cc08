#pragma once

// The pop-up guard: a patrol that closes advertising pop-ups of known nuisance programs, by built-in
// rules and rules fetched from the service, and remembers what it closed. It is off until the user
// switches it on; its configuration lives in `popup_guard.json`, read whole on every round.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace quillfen::ui {
class CommandBodies;
}

namespace quillfen::popup_guard {

inline constexpr std::string_view kTarget = "quillfen_client::popup_guard";
inline constexpr std::string_view kWindowTarget = "quillfen_client::popup_guard::win";
inline constexpr std::string_view kConfigFile = "popup_guard.json";
inline constexpr std::string_view kRulesPath = "/api/home/popup_rules";
inline constexpr std::chrono::seconds kRoundInterval{5};
inline constexpr std::size_t kRecordLimit = 100;
// A pop-up its program reopens at once is recorded again only after this many seconds.
inline constexpr std::int64_t kRepeatSeconds = 60;
inline constexpr std::size_t kTitleCharacters = 511;
// A remote rule's process word shorter than this would match almost any program.
inline constexpr std::size_t kMinProcessWordCharacters = 3;

struct PopupRule {
  std::string process;  // a word looked for in the program's file name, whatever its letter case
  std::vector<std::string> title_keywords;
  std::string source = "remote";
};

constexpr auto json_record(const PopupRule*) {
  return json::record<PopupRule>("PopupRule", json::required("process", &PopupRule::process),
                                 json::required("title_keywords", &PopupRule::title_keywords),
                                 json::defaulted("source", &PopupRule::source));
}

struct BlockRecord {
  std::int64_t at = 0;
  std::string process;  // the program's file name in lower case
  std::string title;
  std::string key;  // process, "|", title
};

constexpr auto json_record(const BlockRecord*) {
  return json::record<BlockRecord>("BlockRecord", json::required("at", &BlockRecord::at),
                                   json::required("process", &BlockRecord::process),
                                   json::required("title", &BlockRecord::title),
                                   json::required("key", &BlockRecord::key));
}

struct GuardConfig {
  bool enabled = false;
  std::vector<std::string> whitelist;
  std::vector<PopupRule> remote_rules;
  std::vector<BlockRecord> records;  // oldest first
};

constexpr auto json_record(const GuardConfig*) {
  return json::record<GuardConfig>("GuardConfig", json::required("enabled", &GuardConfig::enabled),
                                   json::required("whitelist", &GuardConfig::whitelist),
                                   json::required("remote_rules", &GuardConfig::remote_rules),
                                   json::required("records", &GuardConfig::records));
}

struct GuardState {
  bool supported = true;
  bool enabled = false;
  std::uint64_t rules_count = 0;
  std::vector<BlockRecord> records;
  std::vector<std::string> whitelist;
};

constexpr auto json_record(const GuardState*) {
  return json::record<GuardState>("GuardState", json::required("supported", &GuardState::supported),
                                  json::required("enabled", &GuardState::enabled),
                                  json::required("rules_count", &GuardState::rules_count),
                                  json::required("records", &GuardState::records),
                                  json::required("whitelist", &GuardState::whitelist));
}

// The seven rules every round starts with.
const std::vector<PopupRule>& builtin_rules();

// Where `popup_guard.json` is; none when the data folder is unknown.
std::optional<std::filesystem::path> popup_guard_path();

// The stored configuration, or the default (off, three empty lists) when the file is missing,
// unreadable or lacks a key.
GuardConfig load_guard_config();

// Writes the configuration whole; the error says why the file was left as it was.
std::expected<void, std::string> save_guard_config(const GuardConfig& config);

// Exclusive access to the process-wide configuration, loaded from the file the first time (and again
// when the data folder has moved).
class LockedGuardConfig {
 public:
  LockedGuardConfig(std::unique_lock<std::mutex> lock, GuardConfig& config) : lock_(std::move(lock)), config_(config) {}
  GuardConfig& operator*() const { return config_; }
  GuardConfig* operator->() const { return &config_; }

 private:
  std::unique_lock<std::mutex> lock_;
  GuardConfig& config_;
};
LockedGuardConfig lock_guard_config();

// Changes the shared configuration and saves it, under the lock. When the save fails the change is
// undone, so the shared value never drifts from the file, and the save's error is answered.
std::expected<void, std::string> change_guard_config(const std::function<void(GuardConfig&)>& change);

// Remote rules as they may be used: a rule whose process word is blank or shorter than three characters
// goes, and so does an empty title keyword (then a rule with none left).
struct CheckedRules {
  std::vector<PopupRule> rules;
  std::size_t dropped_rules = 0;
  std::size_t dropped_keywords = 0;
};
CheckedRules check_remote_rules(std::vector<PopupRule> rules);

// The first rule that `file_name` (lower case) and `title` match.
const PopupRule* matching_rule(const std::vector<PopupRule>& rules, std::string_view file_name, std::string_view title);

// Appends a round's new records as of `now`: one whose key equals the newest record's key less than
// 60 seconds after it is dropped; then the oldest go until at most 100 remain.
void append_records(GuardConfig& config, const std::vector<BlockRecord>& fresh, std::int64_t now);

// One patrol round: reads the file and, when the guard is on, closes the matching windows and records
// them. Answers how many windows it asked to close.
std::size_t patrol_round();

// Thread body: a round at once, then one every five seconds, for the rest of the process.
[[noreturn]] void popup_guard_loop();

// Fetches the service's rules and stores the usable ones in place of the old; answers how many are stored.
std::expected<std::size_t, std::string> refresh_popup_rules();

// The answer of `popup_guard_get_state`, from the file.
GuardState guard_state();

void add_popup_guard_commands(ui::CommandBodies& bodies);

}  // namespace quillfen::popup_guard

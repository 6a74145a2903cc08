#pragma once

// The version check: a background thread asks the service whether a newer client is offered for this
// computer and writes what it learns to the log. It installs nothing; updates come through the page's
// own update component.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"
#include "shell/bridge.h"

namespace quillfen::downgrade {

inline constexpr std::string_view kTarget = "quillfen_client::downgrade";
inline constexpr std::string_view kCheckPath = "/api/home/update/check";
// Fixed: no environment variable changes it.
inline constexpr std::chrono::seconds kCheckInterval{21600};

struct UpdateInfo {
  std::string latest;
  bool mandatory = false;
  std::uint8_t rollout_pct = 0;
  std::string download_url;
  std::string changelog;
  std::string signature;
};

constexpr auto json_record(const UpdateInfo*) {
  return json::record<UpdateInfo>(
      "UpdateInfo", json::required("latest", &UpdateInfo::latest), json::required("mandatory", &UpdateInfo::mandatory),
      json::defaulted("rollout_pct", &UpdateInfo::rollout_pct),
      json::required("download_url", &UpdateInfo::download_url),
      json::defaulted("changelog", &UpdateInfo::changelog), json::defaulted("signature", &UpdateInfo::signature));
}

struct UpdateCheckResponse {
  bool update_available = false;
  std::optional<UpdateInfo> info;
  bool in_rollout = false;
};

constexpr auto json_record(const UpdateCheckResponse*) {
  using R = UpdateCheckResponse;
  return json::record<R>("UpdateCheckResponse", json::required("update_available", &R::update_available),
                         json::optional("info", &R::info), json::defaulted("in_rollout", &R::in_rollout));
}

enum class NextCheck {
  AfterInterval,  // an update is offered, or no usable answer came: ask again later
  Never,          // the service says this version is current
};

// One check: the request (with the device token, for the identity cached on disk or else a fresh one)
// and the log lines its answer calls for.
NextCheck update_check_tick();

// The checks with the pause between them given: one at once, then one after each pause, until an answer
// says no update is available.
void run_update_checks(const std::function<void()>& pause);

// Thread body: the checks, six hours apart. Returns once the service says this version is current, which
// ends the thread (and with it the thread's copy of the handle) for the rest of the process.
void update_check_loop(const shell::AppHandle& app);

}  // namespace quillfen::downgrade

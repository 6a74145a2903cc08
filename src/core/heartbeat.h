#pragma once

// The heartbeat: once a minute this computer tells the service it is alive. The answer doubles as the
// service's way to reach the device: a new access policy, a request to announce itself, a transfer waiting
// for it; after each answer the device's outgoing transfers waiting to be sent are fetched too.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "shell/bridge.h"

namespace quillfen::heartbeat {

inline constexpr std::string_view kTarget = "quillfen_client::core::heartbeat";
inline constexpr std::string_view kHeartbeatPath = "/api/home/device/heartbeat";
inline constexpr std::chrono::seconds kInterval{60};
// The locate sound plays three short notification sounds; a player that takes longer than this is stopped.
inline constexpr std::chrono::seconds kLocateSoundLimit{30};

// One heartbeat with everything that follows from its answer. The error says why the heartbeat itself
// failed (no login, transport, "status=…"); what follows the answer never fails the tick.
std::expected<void, std::string> heartbeat_tick(const shell::AppHandle& app);

// Thread body: a tick at once, then one every interval after the previous tick ended. Never returns.
void heartbeat_loop(const shell::AppHandle& app);

// Thread body: the system's notification sound three times; returns when it has played (or failed).
void play_locate_sound();

}  // namespace quillfen::heartbeat

#pragma once

// The reinstall engine: runs one task's automatic steps on a thread of its own, keeps the task's state file,
// refunds a task that fails or is cancelled, and hands a prepared PC over to an engineer.

#include <expected>
#include <string>
#include <string_view>

#include "reinstall/records.h"

namespace quillfen::reinstall {

inline constexpr std::string_view kOrchestratorTarget = "quillfen_client::reinstall::orchestrator";

// Asks the service to refund this device's reinstall order; the refund number ("unknown" when the answer
// names none) or an error text ("no_active_order" on 404).
std::expected<std::string, std::string> reinstall_fail_refund(std::string_view hardware_id, std::string_view target_os,
                                                              std::string_view reason);

}  // namespace quillfen::reinstall

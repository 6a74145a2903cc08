#pragma once

// The rollback point before a reinstall: the Windows recovery environment switched on and pointed at its
// image, and a new rollback id for the task.

#include <chrono>
#include <string>
#include <string_view>

#include "reinstall/records.h"

namespace quillfen::reinstall::rollback {

inline constexpr std::string_view kTarget = "quillfen_client::reinstall::rollback";

// Each run of `reagentc`; switching the recovery environment on can take a while on a slow disk.
inline constexpr std::chrono::seconds kReagentcTimeLimit{120};
inline constexpr std::string_view kRecoveryImageFolder = "C:\\Recovery\\WindowsRE";

// Runs `reagentc /enable` and `reagentc /setreimage /path …`; when both succeed, stores a new rollback id
// in the context. A tool that cannot start, runs out of time or exits non-zero fails the step and leaves
// the context as it was.
StepOutcome create_rollback_point(ReinstallContext& context);

}  // namespace quillfen::reinstall::rollback

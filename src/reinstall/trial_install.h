#pragma once

// The trial install preview, which needs the pre-installation environment and is therefore refused.

#include <string_view>

#include "reinstall/records.h"

namespace quillfen::reinstall::trial_install {

inline constexpr std::string_view kTarget = "quillfen_client::reinstall::trial_install";

StepOutcome run_trial_install();

}  // namespace quillfen::reinstall::trial_install

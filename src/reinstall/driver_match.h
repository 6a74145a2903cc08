#pragma once

// Matching drivers for the new system, which needs the pre-installation environment and is therefore
// refused.

#include <string_view>

#include "reinstall/records.h"

namespace quillfen::reinstall::driver_match {

inline constexpr std::string_view kTarget = "quillfen_client::reinstall::driver_match";

StepOutcome match_drivers();

}  // namespace quillfen::reinstall::driver_match

#pragma once

// Installing the image, the first boot, restoring the client and verifying the result: all of them happen
// in the pre-installation environment or the new system, which the client never reaches by itself, so
// each is refused.

#include <string_view>

#include "reinstall/records.h"

namespace quillfen::reinstall::full_install {

inline constexpr std::string_view kTarget = "quillfen_client::reinstall::full_install";

// The refusal of a step that must run in the pre-installation environment (image install, first boot,
// client restore), logged with that step's line.
StepOutcome pe_refusal(ReinstallStep step);

// Refused: no automatic install happened, so there is nothing to verify.
StepOutcome verify_complete();

}  // namespace quillfen::reinstall::full_install

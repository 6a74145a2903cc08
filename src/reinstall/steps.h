#pragma once

// One step of the reinstall procedure, run for the orchestrator.

#include "reinstall/records.h"

namespace quillfen::reinstall {

// Runs the step named by `context.current_step`; may set `backup_id` or `rollback_id`. Never advances the
// step. Blocking.
StepOutcome run_reinstall_step(ReinstallContext& context);

}  // namespace quillfen::reinstall

#include "reinstall/steps.h"

namespace quillfen::reinstall {

// Stand-in until the steps are built.
StepOutcome run_reinstall_step(ReinstallContext&) { return {false, "not built"}; }

}  // namespace quillfen::reinstall

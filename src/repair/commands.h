#pragma once

#include "ui/command_bodies.h"

namespace quillfen::repair {

// The checkup and the treatment, as the home page calls them.
void add_diagnosis_commands(ui::CommandBodies& bodies);

}  // namespace quillfen::repair

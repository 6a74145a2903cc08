#pragma once

#include "ui/commands.h"

namespace quillfen::repair {

// The checkup and the treatment, as the home page calls them.
void add_diagnosis_commands(ui::CommandSet& set);

}  // namespace quillfen::repair

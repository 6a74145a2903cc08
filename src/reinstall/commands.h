#pragma once

// The reinstall commands of the page: start, read, resume and cancel the task, buy the reinstall order and
// report how a reinstall went.


#include "ui/commands.h"

namespace quillfen::reinstall {

void add_reinstall_commands(ui::CommandSet& set);

}  // namespace quillfen::reinstall

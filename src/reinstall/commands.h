#pragma once

// The reinstall commands of the page: start, read, resume and cancel the task, buy the reinstall order and
// report how a reinstall went.


#include "ui/command_bodies.h"

namespace quillfen::reinstall {

void add_reinstall_commands(ui::CommandBodies& bodies);

}  // namespace quillfen::reinstall

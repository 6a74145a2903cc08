#pragma once

// The commands of the account's devices: devices and their tasks, approvals and dispatch, servers,
// to-dos and service requests, locations and the remote ring.

#include "ui/command_bodies.h"

namespace quillfen::ui {

void add_device_commands(CommandBodies& bodies);

}  // namespace quillfen::ui

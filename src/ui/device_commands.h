#pragma once

// The commands of the account's devices: devices and their tasks, approvals and dispatch, servers,
// to-dos and service requests, locations and the remote ring.

#include "ui/commands.h"

namespace quillfen::ui {

void add_device_commands(CommandSet& set);

}  // namespace quillfen::ui

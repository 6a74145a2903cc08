#pragma once

// One command invoked as the bridge invokes it, for commands that answer before the call returns (inline
// ones, refusals, and those that start a thread and answer at once).

#include <string>

#include "shell/bridge.h"
#include "ui/commands.h"

namespace quillfen::testing {

// The page's view of the answer: {"ok": true, "value": …} or {"ok": false, "error": …}.
inline shell::Json invoke_command(const std::string& name, shell::Json args, const shell::AppHandle& app) {
  shell::Json reply;
  ui::invoke_handler(shell::Invocation{
      name, std::move(args), shell::Responder(name, [&reply](shell::Json answer) { reply = std::move(answer); }), app});
  return reply;
}

// The answer's error text, or "(no error)" when the command succeeded.
inline std::string command_error(const std::string& name, shell::Json args, const shell::AppHandle& app) {
  return invoke_command(name, std::move(args), app).value("error", std::string("(no error)"));
}

}  // namespace quillfen::testing

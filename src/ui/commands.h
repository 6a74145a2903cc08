#pragma once

// The command handler: the one door from the web interface to the core. It matches an invoked name
// against the command table, takes the arguments by their declared kinds, runs the command inline, as a
// task on the asynchronous runtime or on a thread of its own, and answers exactly once.

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/bridge.h"
#include "ui/command_bodies.h"
#include "ui/command_table.h"

namespace quillfen::ui {

// Takes the row's arguments from the invocation's payload in the row's order; the first refusal ends it:
// "invalid args `{key}` for command `{name}`: {reason}". A payload that is not a JSON object counts as raw
// bytes.
std::expected<Args, std::string> take_arguments(const CommandRow& row, const Json& payload, const shell::AppHandle& app);

class CommandSet {
 public:
  // Every body belongs to a row of the table and must match the row's kind (else std::logic_error).
  CommandSet& add_inline(std::string_view name, InlineBody body);
  CommandSet& add_async(std::string_view name, AsyncBody body);
  CommandSet& add_thread(std::string_view name, ThreadBody body);
  // A module's bodies, each to its row.
  CommandSet& add(const CommandBodies& bodies);

  // Runs the invoked command and answers through the invocation; false when no command of that name is
  // registered (the invocation is then left to the caller).
  bool invoke(const shell::Invocation& invocation) const;

  // Registered names, in table order.
  std::vector<std::string_view> names() const;

 private:
  using Body = std::variant<std::monostate, InlineBody, AsyncBody, ThreadBody>;
  std::size_t row_of(std::string_view name, CommandKind kind) const;
  std::vector<Body> bodies_ = std::vector<Body>(command_table().size());
};

// Every module's bodies, as handed over by name.
const CommandBodies& command_bodies();

// The commands whose behaviour this build has.
const CommandSet& registered_commands();

// The shell's command handler: runs a registered command, or answers "Command {} not found".
void invoke_handler(shell::Invocation invocation);

// Whether the table names `name` as a command that works on this computer alone.
bool is_local_command(std::string_view name);

}  // namespace quillfen::ui

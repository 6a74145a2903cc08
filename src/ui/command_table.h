#pragma once

// The table of the commands the web interface may invoke: one row per command, in dispatch order.

#include <span>
#include <string_view>

namespace quillfen::ui {

enum class ArgKind {
  Text,
  OptionalText,
  Bool,
  OptionalBool,
  Byte,  // 0 to 255
  U32,
  OptionalU32,
  U64,
  I64,
  OptionalI64,
  Number,    // any JSON number, as a 64-bit float
  TextList,  // a JSON array of strings
  Channel,   // an ordered message channel of the page
};

// Inline: runs on the thread that delivered it. Async: a task on the asynchronous runtime, its blocking
// work on the runtime's blocking pool. Thread: arguments checked, then a thread of its own, answered at once.
enum class CommandKind { Inline, Async, Thread };

struct Arg {
  std::string_view key;
  ArgKind kind;
};

// Local: what runs before the answer works on this computer alone and never sends the service anything.
// It decides where a command waits: local commands have a lane and a blocking pool that no command
// reaching the service can take.
enum class Reach { Service, Local };

struct CommandRow {
  std::string_view name;
  std::span<const Arg> args;
  CommandKind kind;
  std::string_view result;  // what it answers, as the interface sees it
  Reach reach = Reach::Service;
};

std::span<const CommandRow> command_table();

}  // namespace quillfen::ui

#pragma once

// The desktop shell on this platform: a GTK window hosting a WebKitGTK web view that shows the
// embedded web interface through the application's own URI scheme, with the page bridge wired in.

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "shell/bridge.h"
#include "shell/context.h"

namespace quillfen::shell {

struct ShellOptions {
  // Lets a WebDriver session drive the window. Only tests ask for it; a normal start never does.
  bool automation = false;
  // When the program started, for the time it takes to show its first page.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Runs once when the event loop starts; an error ends start-up.
using SetupHook = std::function<std::expected<void, std::string>(const AppHandle& app)>;

struct ShellFailure {
  enum class Stage { Build, Setup };
  Stage stage;
  std::string text;
};

// Builds the shell and runs its event loop on the calling thread until the application exits.
// Answers the exit code, or the failure that ended it.
std::expected<int, ShellFailure> run_shell(const AppContext& context, CommandHandler commands, SetupHook setup,
                                           ShellOptions options);

}  // namespace quillfen::shell

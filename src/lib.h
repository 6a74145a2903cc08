#pragma once

// Start-up: the logger, the configuration, the desktop shell and its event loop.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "shell/bridge.h"
#include "shell/context.h"
#include "shell/gtk_shell.h"

namespace quillfen {

inline constexpr int kStartupFailureExitCode = 101;
inline constexpr std::size_t kConfigurationStackBytes = 8 * 1024 * 1024;

// The pieces start-up puts together; tests replace some of them.
struct StartupParts {
  std::function<std::expected<shell::AppContext, std::string>()> build_context;
  std::function<std::expected<int, shell::ShellFailure>(const shell::AppContext&, shell::CommandHandler,
                                                        shell::SetupHook, shell::ShellOptions)>
      run_shell;
  shell::CommandHandler commands;
  shell::SetupHook setup;
  shell::ShellOptions options;
};

// The real pieces, with the options taken from the program's arguments.
StartupParts default_startup_parts();

// Runs the application and answers its exit code: the shell's, or 101 when start-up fails.
int run_app(StartupParts parts);

// The program's entry.
int run();

}  // namespace quillfen

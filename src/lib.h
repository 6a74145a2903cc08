#pragma once

// Start-up: the logger, the configuration, the desktop shell and its event loop.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge.h"
#include "shell/context.h"
#include "shell/gtk_shell.h"

namespace quillfen {

inline constexpr int kStartupFailureExitCode = 101;
inline constexpr std::size_t kConfigurationStackBytes = 8 * 1024 * 1024;

// What a background worker is handed when the setup routine starts it.
struct WorkerContext {
  shell::AppHandle app;
  std::string hardware_id;  // this start's freshly computed hardware id
};

struct Worker {
  std::string_view name;
  std::function<void(WorkerContext context)> body;  // empty while this build has no such worker
};

// The pieces of the setup routine; tests replace them.
struct SetupParts {
  // Checks the stored acceptance of the user agreement: its text when none valid is stored.
  std::function<std::expected<void, std::string>()> agreement_check;
  // Computed off the window thread; the error is the text of a thread that could not be made.
  std::function<std::expected<std::string, std::string>()> hardware_id;
  std::vector<Worker> workers;  // in start order
  // Starts `body` on a detached thread of its own; the error is the text of a thread that could not be made.
  std::function<std::expected<void, std::string>(std::function<void()> body)> start_thread;
  // Builds the tray icon with its menu once the workers run; none where there is no window (tests).
  std::function<std::expected<void, std::string>()> build_tray;
};

SetupParts default_setup_parts();

// Runs once when the event loop starts: computes the hardware id, starts the background workers and
// reports start-up complete. An error ends start-up.
std::expected<void, std::string> setup_app(const shell::AppHandle& app, const SetupParts& parts);

// The pieces start-up puts together; tests replace some of them.
struct StartupParts {
  std::function<std::expected<shell::AppContext, std::string>()> build_context;
  std::function<std::expected<int, shell::ShellFailure>(const shell::AppContext&, shell::CommandHandler,
                                                        shell::SetupHook, shell::ShellOptions)>
      run_shell;
  shell::CommandHandler commands;
  shell::SetupHook setup;
  shell::ShellOptions options;
  // Makes this start the user's one running copy; false when another copy runs, which this start then
  // leaves alone: it ends with exit code 0.
  std::function<bool(const shell::AppContext&)> claim_instance;
  // Checks and tidying that come once, as soon as this start is the one running copy: a refused cloud
  // address is reported, temporary files of interrupted writes are removed.
  std::function<void(const shell::AppContext&)> housekeeping;
};

// The real pieces, with the options taken from the program's arguments.
StartupParts default_startup_parts();

// Runs the application and answers its exit code: the shell's, 0 when another copy already runs, or 101
// when start-up fails.
int run_app(StartupParts parts);

// The program's entry.
int run();

// Ends the process with `code` once what was written to the log is out, and runs no exit handlers or
// static destructors: detached threads (reports, look-ups, transfers, the workers) may still be running
// and use them. Every way the program ends comes through here.
[[noreturn]] void end_process(int code);

}  // namespace quillfen

#include "lib.h"

#include <cstdio>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "log.h"
#include "platform/platform.h"
#include "version.h"

namespace quillfen {

namespace {

// Fatal start-up texts go straight to standard error, whatever the log filter says.
void fatal(std::string_view text) { std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data()); }

void unknown_command(shell::Invocation invocation) {
  invocation.responder.reject(fmt::format("Command {} not found", invocation.command));
}

}  // namespace

StartupParts default_startup_parts() {
  StartupParts parts{
      .build_context = shell::build_context,
      .run_shell = shell::run_shell,
      .commands = unknown_command,
      .setup = {},
      .options = {},
  };
  for (const auto& argument : platform::program_arguments()) {
    if (argument == "--automation") parts.options.automation = true;
  }
  return parts;
}

int run_app(StartupParts parts) {
  log::install_from_env();
  log::info(log::kRootTarget, "[quillfen] v{} starting up", kVersion);

  std::optional<std::expected<shell::AppContext, std::string>> context;
  const auto started = platform::run_on_thread_with_stack(kConfigurationStackBytes, [&] {
    try {
      context = parts.build_context();
    } catch (const std::exception& error) {
      context = std::unexpected(std::string(error.what()));
    } catch (...) {
      context = std::unexpected(std::string("unknown failure"));
    }
  });
  if (!started) {
    fatal(fmt::format("[quillfen] cannot start the configuration thread: {}", started.error()));
    return kStartupFailureExitCode;
  }
  if (!*context) {
    fatal(fmt::format("[quillfen] creating the configuration failed: {}", context->error()));
    return kStartupFailureExitCode;
  }

  auto code = parts.run_shell(**context, std::move(parts.commands), std::move(parts.setup), parts.options);
  if (!code) {
    if (code.error().stage == shell::ShellFailure::Stage::Setup) {
      fatal(fmt::format("Failed to setup app: {}", code.error().text));
    } else {
      fatal(fmt::format("[quillfen] running the application failed: {}", code.error().text));
    }
    return kStartupFailureExitCode;
  }
  return *code;
}

int run() { return run_app(default_startup_parts()); }

}  // namespace quillfen

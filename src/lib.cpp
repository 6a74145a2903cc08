/*
 * Starts the desktop program. run() builds the default StartupParts, and run_app installs logging,
 * builds the configuration on a thread with a large stack, claims the single running copy, tidies
 * up, and then hands control to the shell's event loop. The shell calls the setup hook once, which
 * runs setup_app. setup_app checks the agreement, computes the hardware id on a thread of its own,
 * starts each worker detached with its own copy of that id, and builds the tray. Tests swap any of
 * these pieces through SetupParts and StartupParts.
 */
#include "lib.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cloud_client.h"
#include "core/hardware.h"
#include "core/heartbeat.h"
#include "device_auth.h"
#include "downgrade/update_check.h"
#include "guardian/guardian.h"
#include "install_protocol.h"
#include "log.h"
#include "platform/platform.h"
#include "popup_guard.h"
#include "security_intel.h"
#include "shell/gtk_tray.h"
#include "shell/single_instance.h"
#include "state_file.h"
#include "tasks.h"
#include "ui/commands.h"
#include "version.h"

namespace quillfen {

namespace {

// Fatal start-up texts go straight to standard error, whatever the log filter says.
void fatal(std::string_view text) { std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data()); }

// The hardware query is never made on the window thread: there it could not reach the hardware, and
// would name the device by the placeholder identity every such machine shares.
std::expected<std::string, std::string> fresh_hardware_id() {
  // std::async with launch::async runs the fingerprint on a new thread, and get() waits for it.
  // When no thread can be made, the call throws std::system_error, and its text becomes the error
  // that ends setup_app.
  try {
    return std::async(std::launch::async, [] { return hardware::compute_fingerprint().id; }).get();
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// run_app calls this once, after the single-instance claim. The number of removed start-at-login
// entries is logged only when at least one was removed.
void housekeeping(const shell::AppContext& context) {
  cloud::report_refused_api_base();
  state_file::remove_stale_temporaries();
  if (const auto removed = platform::remove_autostart_temporaries(context.identity.identifier); removed > 0) {
    log::info(log::kRootTarget, "[shell] removed {} temporary start-at-login entries left by interrupted writes",
              removed);
  }
}

// std::thread's constructor throws std::system_error when the thread cannot be created. Its text
// is what setup_app puts after "cannot start {name}".
std::expected<void, std::string> start_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace

SetupParts default_setup_parts() {
  // In start order; a worker whose body this build does not have yet is skipped.
  return SetupParts{
      .agreement_check = install_protocol::check_protocol_on_startup,
      .hardware_id = fresh_hardware_id,
      .workers =
          {
              {"device_auth_bootstrap",
               [](WorkerContext context) { device_auth::device_auth_bootstrap(context.hardware_id); }},
              {"heartbeat_loop", [](WorkerContext context) { heartbeat::heartbeat_loop(context.app); }},
              {"update_check_loop", [](WorkerContext context) { downgrade::update_check_loop(context.app); }},
              {"guardian_loop",
               [](WorkerContext context) { guardian::guardian_loop(context.app, context.hardware_id); }},
              {"task_poll_loop", [](WorkerContext context) { tasks::task_poll_loop(context.hardware_id); }},
              {"popup_guard_loop", [](WorkerContext) { popup_guard::popup_guard_loop(); }},
              {"refresh_security_intel",
               [](WorkerContext context) { security_intel::refresh_security_intel(context.hardware_id); }},
          },
      .start_thread = start_detached,
  };
}

std::expected<void, std::string> setup_app(const shell::AppHandle& app, const SetupParts& parts) {
  log::info(log::kRootTarget, "[quillfen] setting up");
  // An empty agreement_check, as in tests, skips the check entirely.
  if (parts.agreement_check) {
    // Asking the user is the interface's task; start-up goes on either way.
    if (auto accepted = parts.agreement_check(); !accepted) {
      log::warn(log::kRootTarget, "[install_protocol] not accepted yet ({}), UI will prompt", accepted.error());
    }
  }
  // A failed hardware id ends setup before any worker starts, so no worker ever runs without an
  // id.
  const auto computed = parts.hardware_id();
  if (!computed) return std::unexpected(fmt::format("cannot compute the hardware id: {}", computed.error()));
  const std::string& hardware_id = *computed;
  log::info(log::kRootTarget, "[hardware] id={}", hardware_id);

  // Workers start in vector order. An empty body is logged at debug level and skipped; it is not
  // an error.
  for (const auto& worker : parts.workers) {
    if (!worker.body) {
      log::debug(log::kRootTarget, "[quillfen] {} is not part of this build", worker.name);
      continue;
    }
    // The lambda copies the body and a WorkerContext that holds its own copy of the id, because
    // hardware_id refers into `computed`, which ends when setup_app returns while the detached
    // thread keeps running. If one start fails, setup returns at once: workers started before it
    // keep running, and later ones never start.
    auto started = parts.start_thread([body = worker.body, context = WorkerContext{app, hardware_id}] { body(context); });
    if (!started) return std::unexpected(fmt::format("cannot start {}: {}", worker.name, started.error()));
  }

  // The tray is built only after every worker has started, and its error text is returned
  // unchanged.
  if (parts.build_tray) {
    if (auto built = parts.build_tray(); !built) return std::unexpected(built.error());
    log::info(log::kRootTarget, "[tray] system tray built");
  }

  log::info(log::kRootTarget, "[quillfen] startup complete");
  return {};
}

StartupParts default_startup_parts() {
  StartupParts parts{
      .build_context = shell::build_context,
      .run_shell = shell::run_shell,
      .commands = {.run = ui::invoke_handler, .is_local = ui::is_local_command},
      .setup =
          [](const shell::AppHandle& app) {
            // The real setup differs from default_setup_parts only by the tray builder, which
            // needs the window.
            auto setup = default_setup_parts();
            setup.build_tray = shell::build_tray;
            return setup_app(app, setup);
          },
      .options = {},
      .claim_instance =
          [](const shell::AppContext& context) {
            // Only InstanceClaim::Claimed counts as success; any other answer makes run_app return
            // 0.
            return shell::claim_single_instance(context.identity.identifier) == shell::InstanceClaim::Claimed;
          },
      .housekeeping = housekeeping,
  };
  // An argument equal to "--automation" anywhere in the list turns the option on; every other
  // argument is ignored.
  for (const auto& argument : platform::program_arguments()) {
    if (argument == "--automation") parts.options.automation = true;
  }
  return parts;
}

int run_app(StartupParts parts) {
  log::install_from_env();
  log::info(log::kRootTarget, "[quillfen] v{} starting up", kVersion);

  // This stays empty when the configuration thread never started, which is why `started` is
  // checked before `*context` is read.
  std::optional<std::expected<shell::AppContext, std::string>> context;
  const auto started = platform::run_on_thread_with_stack(kConfigurationStackBytes, [&] {
    // Every exception is turned into error text inside the thread, so nothing thrown by
    // build_context escapes it.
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

  // Nothing of the running copy's is touched before this: its state files may be half-way through a write.
  if (parts.claim_instance && !parts.claim_instance(**context)) return 0;
  // Housekeeping runs only in the copy that won the claim, or always when claim_instance is empty.
  if (parts.housekeeping) parts.housekeeping(**context);

  // commands and setup are moved into the shell; parts is not used for them afterwards.
  auto code = parts.run_shell(**context, std::move(parts.commands), std::move(parts.setup), parts.options);
  if (!code) {
    // Only a failure in the setup stage gets the "Failed to setup app" wording. Every failure
    // returns 101.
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

void end_process(int code) {
  // Passing nullptr to std::fflush flushes every open C output stream, because std::_Exit flushes
  // nothing itself.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace quillfen

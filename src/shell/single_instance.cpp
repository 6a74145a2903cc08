/*
 * Stops a second start of the program from running beside the first, using two checks: a
 * GApplication registered on the session bus, and an exclusive lock file in the data folder. A
 * later start that finds a primary on the bus activates it. That reaches on_activate in the first
 * process, which shows its window through the callback given to on_instance_activation. All state
 * lives in one Instance behind a mutex, and it is never freed. release_single_instance drops the
 * file lock and gives the bus name back.
 */
#include "shell/single_instance.h"

#include <gio/gio.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "log.h"
#include "platform/platform.h"
#include "shell/glib_error.h"
#include "state_file.h"

namespace quillfen::shell {

namespace {

constexpr std::string_view kTarget = "quillfen_client::shell";
constexpr const char* kLockName = "instance.lock";

struct Instance {
  std::mutex lock;
  std::string id;
  GApplication* application = nullptr;  // registered as the primary on the session bus; none without a bus
  std::optional<platform::FileLock> file_lock;
  std::function<void()> show_window;
};

// Threads may still use it while the process ends, so it is never torn down.
Instance& instance() {
  static auto* held = new Instance;
  return *held;
}

void on_activate(GApplication*, gpointer) {
  std::function<void()> show;
  {
    const std::scoped_lock guard(instance().lock);
    show = instance().show_window;
  }
  log::info(kTarget, "[shell] another start asked for the window");
  if (show) show();
}

// On the session bus: this process is the primary, or another is (and was asked to show its window), or
// neither where there is no bus or the registration failed (logged).
struct BusClaim {
  GApplication* primary = nullptr;
  bool running_elsewhere = false;
};

BusClaim register_on_bus(const std::string& id) {
  if (!g_application_id_is_valid(id.c_str())) {
    log::warn(kTarget, "[shell] {} is no application id: not registered on the session bus", id);
    return {};
  }
  GApplication* application = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    log::warn(kTarget, "[shell] cannot register {} on the session bus: {}", id, take_error_message(error));
    g_object_unref(application);
    return {};
  }
  if (g_application_get_is_remote(application)) {
    // Asks the primary to activate, then flushes the connection so the message is sent before this
    // process goes on to exit.
    g_application_activate(application);
    if (GDBusConnection* bus = g_application_get_dbus_connection(application)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    g_object_unref(application);
    return {.running_elsewhere = true};
  }
  // A registration that succeeded without a bus connection claims nothing, so it is dropped.
  if (g_application_get_dbus_connection(application) == nullptr) {
    g_object_unref(application);
    return {};
  }
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), nullptr);
  return {.primary = application};
}

}  // namespace

InstanceClaim claim_single_instance(std::string_view application_id) {
  auto& held = instance();
  const std::scoped_lock guard(held.lock);
  held.id = std::string(application_id);
  const auto bus = register_on_bus(held.id);
  if (bus.running_elsewhere) {
    log::info(kTarget, "[shell] {} is already running: it shows its window and this start ends", held.id);
    return InstanceClaim::RunningElsewhere;
  }
  held.application = bus.primary;

  // Also where the bus has no other copy: one may run on another bus, or on none.
  const auto folder = state_file::data_folder();
  if (!folder) {
    log::warn(kTarget, "[shell] no lock on the data folder, so a second start is not kept out: {}", folder.error());
    return InstanceClaim::Claimed;
  }
  // The attempt has three outcomes. An error lets the start go on unguarded. An empty result means
  // another process holds the file, so this start ends. A taken lock is kept until release.
  auto taken = platform::FileLock::try_take(*folder / kLockName);
  if (!taken) {
    log::warn(kTarget, "[shell] no lock on the data folder, so a second start is not kept out: {}", taken.error());
    return InstanceClaim::Claimed;
  }
  if (!*taken) {
    log::info(kTarget, "[shell] another instance holds {}: this start ends", (*folder / kLockName).string());
    return InstanceClaim::RunningElsewhere;
  }
  // The lock is stored in the instance so it lasts until release_single_instance resets it.
  held.file_lock = std::move(*taken);
  return InstanceClaim::Claimed;
}

void on_instance_activation(std::function<void()> show_window) {
  const std::scoped_lock guard(instance().lock);
  instance().show_window = std::move(show_window);
}

void release_single_instance() {
  auto& held = instance();
  const std::scoped_lock guard(held.lock);
  held.file_lock.reset();
  if (held.application == nullptr) return;
  GDBusConnection* bus = g_application_get_dbus_connection(held.application);
  if (bus == nullptr) return;
  GError* error = nullptr;
  // ReleaseName is sent synchronously with the default timeout, so another start can take the name
  // at once instead of waiting for this connection to close.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ReleaseName",
                                                g_variant_new("(s)", held.id.c_str()), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    log::warn(kTarget, "[shell] cannot give up {} on the session bus: {}", held.id, take_error_message(error));
    return;
  }
  g_variant_unref(reply);
}

}  // namespace quillfen::shell

/*
 * Puts the program's icon and menu in the desktop tray and lets the tray act on the main window.
 * attach_main_window fills one process-wide GtkTrayPort with the window, its web view, the shell
 * port and the context. build_tray then writes the embedded icon to disk, builds the GTK menu and
 * hands both to an AppIndicator. Menu activations and the window's delete-event go through that
 * same port into the shared tray logic. attach_main_window must come first: build_tray fails
 * without it.
 */
#include "shell/gtk_tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "shell/glib_error.h"
#include "shell/tray.h"

namespace quillfen::shell {

namespace {

// The desktop's tray, as AppIndicator icons reach it: a watcher on the session bus with which the hosts
// that show icons register.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Asked on the main thread when the window is closed; a watcher that does not answer by then counts as none.
constexpr int kWatcherTimeoutMs = 1000;

// Asks the watcher, with a blocking session-bus call, whether any host has registered. It fails
// when there is no bus, when no watcher answers within the timeout, or when the property is false
// or not a boolean.
std::expected<void, std::string> status_notifier_host() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return std::unexpected(fmt::format("no session bus: {}", take_error_message(error)));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    return std::unexpected(fmt::format("no StatusNotifierWatcher on the session bus: {}", take_error_message(error)));
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The Get reply wraps the property in a variant, and anything other than a true boolean counts
  // as no host.
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  if (!registered) return std::unexpected(std::string("the StatusNotifierWatcher has no host registered"));
  return {};
}

// Adapts the tray logic to GTK. Each field stays null until attach_main_window or build_tray sets
// it; until then the window overrides report no window or do nothing.
class GtkTrayPort final : public tray::TrayPort {
 public:
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<ShellPort> port;
  const AppContext* context = nullptr;
  GtkWidget* pause_item = nullptr;

  bool has_main_window() override { return window != nullptr; }
  void show_main_window() override {
    if (port) port->show_main_window();
  }
  void hide_main_window() override {
    if (window != nullptr) gtk_widget_hide(window);
  }
  std::optional<bool> main_window_visible() override {
    if (window == nullptr) return std::nullopt;
    return gtk_widget_get_visible(window) != FALSE;
  }
  // The script runs with no callback, so its result and any error are dropped.
  void run_script(const std::string& script) override {
    if (view == nullptr) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  void set_pause_label(const std::string& label) override {
    if (pause_item != nullptr) gtk_menu_item_set_label(GTK_MENU_ITEM(pause_item), label.c_str());
  }
  void exit(int code) override {
    if (port) port->exit(code);
  }
  std::expected<void, std::string> tray_host() override { return status_notifier_host(); }
};

// One function-local instance, shared by attach_main_window, build_tray and the GTK callbacks,
// since those callbacks are given no port of their own.
GtkTrayPort& tray_port() {
  static GtkTrayPort instance;
  return instance;
}

void on_item_activate(GtkMenuItem*, gpointer id) { tray::handle_tray_menu(tray_port(), static_cast<const char*>(id)); }

std::expected<GtkWidget*, std::string> add_item(GtkWidget* menu, const char* id, const std::string& label) {
  GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
  if (item == nullptr) return std::unexpected(fmt::format("the menu item {} could not be created", id));
  // The id becomes the callback's user data and is read back as a C string, so it must outlive the
  // menu item; string literals do.
  g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), const_cast<char*>(id));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

// The indicator loads its image by name from a folder, so the embedded icon is written to one of this
// user's own.
std::expected<std::filesystem::path, std::string> write_icon(const AppContext& context) {
  const std::string_view name = context.tray.icon;
  // The embedded file is found by the part of the name after its first slash, with a leading slash
  // added: icons/tray.png becomes /tray.png. A name with no slash is used whole, since npos + 1
  // wraps to zero.
  const auto icon = lookup(*context.icon_files, fmt::format("/{}", name.substr(name.find('/') + 1)));
  if (!icon) return std::unexpected(fmt::format("no embedded icon {}", name));
  // The folder sits in the user's runtime directory and is restricted to its owner below.
  const auto folder = std::filesystem::path(g_get_user_runtime_dir()) / "quillfen" / "tray";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), error.message()));
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
  const auto file = folder / fmt::format("{}.png", context.tray.id);
  GError* failure = nullptr;
  if (!g_file_set_contents(file.c_str(), icon->body.data(), static_cast<gssize>(icon->body.size()), &failure)) {
    std::string text = failure != nullptr ? failure->message : "unknown failure";
    if (failure != nullptr) g_error_free(failure);
    return std::unexpected(fmt::format("cannot write the tray icon: {}", text));
  }
  // The folder is returned, not the file: the indicator gets the folder and finds the image by the
  // tray id, which also names the file.
  return folder;
}

}  // namespace

// Only pointers are stored, so the window, view and context must stay alive as long as the tray or
// the close hook may run.
void attach_main_window(GtkWidget* window, WebKitWebView* view, std::shared_ptr<ShellPort> port,
                        const AppContext& context) {
  auto& tray = tray_port();
  tray.window = window;
  tray.view = view;
  tray.port = std::move(port);
  tray.context = &context;
}

// The label arrives as the handler's user data. Returning TRUE stops GTK from destroying the
// window; FALSE lets the default handler close it.
gboolean on_main_window_delete(GtkWidget*, GdkEvent*, gpointer label) {
  return tray::on_main_window_close(tray_port(), static_cast<const char*>(label)) ? TRUE : FALSE;
}

std::expected<void, std::string> build_tray() {
  auto& tray = tray_port();
  if (tray.window == nullptr || tray.context == nullptr) return std::unexpected(std::string("there is no main window"));
  const auto& context = *tray.context;
  auto folder = write_icon(context);
  if (!folder) return std::unexpected(folder.error());

  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return std::unexpected(std::string("the tray menu could not be created"));
  if (auto item = add_item(menu, "show", "显示主界面"); !item) return std::unexpected(item.error());
  if (auto item = add_item(menu, "scan", "立即体检 (10 根因扫描)"); !item) return std::unexpected(item.error());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  // The pause item's widget is kept so set_pause_label can relabel it later.
  auto pause = add_item(menu, tray::kPauseItem.data(), tray::pause_item_label());
  if (!pause) return std::unexpected(pause.error());
  tray.pause_item = *pause;
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  if (auto item = add_item(menu, "quit", "退出 Kelpwise"); !item) return std::unexpected(item.error());
  gtk_widget_show_all(menu);

  const std::string id(context.tray.id);
  // The tray id is both the indicator's id and its icon name, which matches the file that
  // write_icon wrote into the folder.
  AppIndicator* indicator =
      app_indicator_new_with_path(id.c_str(), id.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder->c_str());
  if (indicator == nullptr) return std::unexpected(std::string("the tray icon could not be created"));
  const std::string tooltip(context.tray.tooltip);
  app_indicator_set_title(indicator, tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

}  // namespace quillfen::shell

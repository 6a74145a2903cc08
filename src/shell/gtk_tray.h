#pragma once

// The tray icon of this platform (an AppIndicator with its menu) and the main window's close hook.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <memory>
#include <string>

#include "shell/bridge.h"
#include "shell/context.h"

namespace quillfen::shell {

// Main thread, once the main window exists: what the tray and the close hook act on.
void attach_main_window(GtkWidget* window, WebKitWebView* view, std::shared_ptr<ShellPort> port,
                        const AppContext& context);

// The window's "delete-event" handler: the main window is hidden and stays alive, or the application exits
// where no tray host could bring the window back.
gboolean on_main_window_delete(GtkWidget* window, GdkEvent* event, gpointer label);

// Main thread: builds the tray icon with its menu. Fails when the main window is not there yet or the
// icon's image cannot be written where the indicator can load it.
std::expected<void, std::string> build_tray();

}  // namespace quillfen::shell

#include "shell/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "log.h"
#include "shell/gtk_tray.h"
#include "shell/outside_links.h"
#include "shell/single_instance.h"
#include "platform/platform.h"

namespace quillfen::shell {

namespace {

constexpr std::string_view kTarget = "quillfen_client::shell";

// The bridge script lives in a world of its own, out of reach of the page's scripts, and is put into
// every frame so that it can say truthfully which frame an invocation came from.
constexpr const char* kBridgeWorld = "quillfen";
constexpr const char* kMessageHandler = "quillfen";

// Answers reach the page later through __quillfen_reply, evaluated in this world; the message's own reply
// carries only an invocation refused at once. Each document names itself as it starts, sends its name with
// every call, and takes only the answers and messages sent to that name: the core never has to know when
// the window swapped one document for the next.
constexpr const char* kBridgeScript = R"js((() => {
  const top = window.top === window;
  const bytes = new Uint8Array(16);
  window.crypto.getRandomValues(bytes);
  const name = Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
  const reply = (text) => window.dispatchEvent(new CustomEvent('quillfen:reply', { detail: text }));
  window.addEventListener('quillfen:invoke', (event) => {
    const request = event.detail;
    if (typeof request !== 'string') return;
    const envelope = JSON.stringify({ top, url: String(window.location.href), document: name, request });
    window.webkit.messageHandlers.quillfen.postMessage(envelope).then((refused) => {
      if (typeof refused === 'string') reply(refused);
    }, (error) => {
      let id = null;
      try { id = JSON.parse(request).id; } catch (_) {}
      reply(JSON.stringify({ id, ok: false, error: String((error && error.message) || error) }));
    });
  });
  if (top) {
    window.__quillfen_push = (text, to) => {
      if (to !== name) return false;
      window.dispatchEvent(new CustomEvent('quillfen:push', { detail: text }));
      return true;
    };
    window.__quillfen_reply = (text, to) => {
      if (to !== name) return false;
      reply(text);
      return true;
    };
  }
})();)js";

class GtkPort final : public ShellPort, public std::enable_shared_from_this<GtkPort> {
 public:
  void post_to_main(std::function<void()> work) override {
    bool schedule = false;
    {
      const std::scoped_lock guard(lock_);
      queue_.push_back(std::move(work));
      schedule = !scheduled_;
      scheduled_ = true;
    }
    if (schedule) {
      g_idle_add_full(G_PRIORITY_DEFAULT, &GtkPort::drain, new std::shared_ptr<GtkPort>(shared_from_this()),
                       [](gpointer data) { delete static_cast<std::shared_ptr<GtkPort>*>(data); });
    }
  }

  void push_to_page(const std::string& message, const std::string& document,
                    std::function<void(bool taken)> taken) override {
    hand_to_page("__quillfen_push", message, document, std::move(taken));
  }

  void reply_to_page(const std::string& reply, const std::string& document,
                     std::function<void(bool taken)> taken) override {
    hand_to_page("__quillfen_reply", reply, document, std::move(taken));
  }

  std::string page_uri() override {
    const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
    return uri != nullptr ? uri : "";
  }

  void exit(int code) override {
    post_to_main([this, code] {
      exit_code_ = code;
      gtk_main_quit();
    });
  }

  std::expected<void, std::string> restart() override {
    release_single_instance();
    if (auto started = platform::start_program_again(); !started) return started;
    exit(0);
    return {};
  }

  std::string shell_version() override {
    return fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                       webkit_get_micro_version());
  }

  void show_main_window() override {
    if (window_ == nullptr) return;
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  }

  void attach(WebKitWebView* view) { view_ = view; }
  void attach_window(GtkWidget* window) { window_ = window; }
  int exit_code() const { return exit_code_; }

 private:
  // Hands `text` to the page script's `taker` for the document named `document`, which has taken it when
  // its script says so.
  void hand_to_page(std::string_view taker, const std::string& text, const std::string& document,
                    std::function<void(bool taken)> taken) {
    if (view_ == nullptr) return taken(false);
    evaluate(fmt::format("!!window.{0} && window.{0}({1}, {2})", taker, Json(text).dump(), Json(document).dump()),
             std::move(taken));
  }

  // Runs `script` in the bridge's world of the main frame; `said` tells whether it ran there and came to true.
  void evaluate(const std::string& script, std::function<void(bool said)> said) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld, nullptr,
                                        nullptr, &GtkPort::evaluated, new std::function<void(bool)>(std::move(said)));
  }

  static void evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<std::function<void(bool)>> said(static_cast<std::function<void(bool)>*>(data));
    GError* error = nullptr;
    // The value is let go within this callback, while WebKit still holds the script context it was made in:
    // the shell keeps no script-engine object past the callback that was given it, since dropping the last
    // reference to WebKit's context from our side tears its engine down under WebKit.
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    const bool yes = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) {
      // The page said nothing either way: what was handed over counts as dropped, and this says why.
      log::warn(kTarget, "[shell] a script handed to the page failed: {}", error->message);
      g_error_free(error);
    }
    (*said)(yes);
  }

  static gboolean drain(gpointer data) {
    auto& self = **static_cast<std::shared_ptr<GtkPort>*>(data);
    std::deque<std::function<void()>> work;
    {
      const std::scoped_lock guard(self.lock_);
      work.swap(self.queue_);
      self.scheduled_ = false;
    }
    for (auto& item : work) item();
    return G_SOURCE_REMOVE;
  }

  std::mutex lock_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  int exit_code_ = 0;
};

struct Shell {
  AppContext context;
  std::shared_ptr<GtkPort> port;
  std::unique_ptr<Bridge> bridge;
  SetupHook setup;
  WebKitWebView* view = nullptr;
  std::optional<ShellFailure> failure;
  std::chrono::steady_clock::time_point started;
  bool first_page_shown = false;
};

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto& shell = *static_cast<Shell*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<ServedAsset> asset;
  if (is_app_page(uri) && path != nullptr) asset = lookup(*shell.context.web, path);
  if (!asset) {
    log::warn(kTarget, "[shell] no embedded file for {}", uri);
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file: %s", path != nullptr ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer held) { delete static_cast<std::string*>(held); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, std::string(asset->content_type).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Every invocation is answered within this handler: a refusal with its reply text, anything else with null
// while its answer comes later through reply_to_page. No script-engine object outlives the handler.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "malformed invocation");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  const std::optional<std::string> refused = shell.bridge->receive(text);
  g_free(text);
  JSCContext* context = jsc_value_get_context(value);
  JSCValue* result = refused ? jsc_value_new_string(context, refused->c_str()) : jsc_value_new_null(context);
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (event == WEBKIT_LOAD_STARTED) shell.bridge->page_load_started();
  if (event == WEBKIT_LOAD_COMMITTED) shell.bridge->page_load_committed();
  if (event == WEBKIT_LOAD_FINISHED && !shell.first_page_shown) {
    const char* uri = webkit_web_view_get_uri(view);
    if (uri != nullptr && is_app_page(uri)) {
      shell.first_page_shown = true;
      const auto elapsed = std::chrono::steady_clock::now() - shell.started;
      log::info(kTarget, "[shell] first page shown {} ms after start",
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }
  }
}

// A page's new window is never a view of ours: an https address goes to the user's browser, anything else is
// dropped, and the page learns of a link that did not open. A link with a target asks for the new window's
// policy first; `window.open` asks to create it.
void send_outside(const Shell& shell, WebKitNavigationAction* action) {
  WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  open_outside_link(uri != nullptr ? uri : "", shell.bridge->app());
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  send_outside(*static_cast<const Shell*>(data), action);
  return nullptr;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  send_outside(*static_cast<const Shell*>(data),
               webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

WebKitWebView* give_main_view(WebKitAutomationSession*, gpointer data) { return static_cast<Shell*>(data)->view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  const auto& shell = *static_cast<Shell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(shell.context.identity.product_name).c_str());
  webkit_application_info_set_version(info, 1, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(give_main_view), data);
}

// The first DRM render node, or its usual name when the machine has none.
std::string first_render_node() {
  std::string first;
  if (GDir* dir = g_dir_open("/dev/dri", 0, nullptr)) {
    while (const char* name = g_dir_read_name(dir)) {
      const std::string_view entry(name);
      // Render nodes are renderD128 to renderD191: equal lengths, so the text order is the numeric one.
      if (entry.starts_with("renderD") && (first.empty() || entry < first)) first = entry;
    }
    g_dir_close(dir);
  }
  return fmt::format("/dev/dri/{}", first.empty() ? "renderD128" : first);
}

// The window draws in software from end to end (see the hardware acceleration policy below), and these keep the
// GL driver out of this process and JavaScript's compilers out of the web process. GTK reads them when it opens
// the display, WebKit when it starts its processes, which inherit them; a value the user set is kept.
void prepare_environment() {
  // GTK opens GLX to choose its visuals, which loads the GL driver (with Mesa's software rasteriser, LLVM:
  // about 10 MB unshared); nothing in this process draws with GL.
  g_setenv("GDK_GL", "disable", FALSE);
  // With the page drawn in software the DMA-BUF renderer carries nothing, yet asking whether it can be used
  // loads the GL driver too.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // WebKit asks EGL here which render node to hand the web process, again through the GL driver, unless it is
  // named. Nothing of the page is drawn on that device; a name that does not exist leaves the web process
  // without one, which is what the question answers on a machine without a GPU.
  g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", first_render_node().c_str(), FALSE);
  // The interface is one small page that mostly waits: the interpreter runs it without a noticeable delay,
  // and without the JIT the web process keeps no compiled code or compiler state (about 5 MB).
  g_setenv("JSC_useJIT", "false", FALSE);
}

GdkPixbuf* load_icon(const AppContext& context) {
  const std::string_view name = context.window_icon;
  const auto icon = lookup(*context.icon_files, fmt::format("/{}", name.substr(name.find('/') + 1)));
  if (!icon) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->body.data()), icon->body.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

gboolean run_setup(gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (shell.setup) {
    if (auto done = shell.setup(shell.bridge->app()); !done) {
      shell.failure = ShellFailure{ShellFailure::Stage::Setup, done.error()};
      gtk_main_quit();
    }
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

std::expected<int, ShellFailure> run_shell(const AppContext& context, CommandHandler commands, SetupHook setup,
                                           ShellOptions options) {
  // Only this thread runs yet, so no one reads the environment while it changes.
  prepare_environment();
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(ShellFailure{ShellFailure::Stage::Build,
                                        "the web view could not be started: no display could be opened"});
  }

  // Bridge workers may still be busy when the loop ends and the process exits right after, so the
  // shell is never torn down underneath them.
  auto& shell = *new Shell{.context = context, .started = options.started};
  shell.port = std::make_shared<GtkPort>();
  shell.bridge = std::make_unique<Bridge>(context, shell.port, std::move(commands));
  shell.setup = std::move(setup);

  WebKitWebContext* web_context = webkit_web_context_new();
  // The interface is Chinese: its pages format dates and numbers for that locale.
  const char* const languages[] = {"zh-CN", nullptr};
  webkit_web_context_set_preferred_languages(web_context, languages);
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_asset, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (options.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::quillfen", G_CALLBACK(on_script_message), &shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, kBridgeWorld);
  WebKitUserScript* script =
      webkit_user_script_new_for_world(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            content, "is-controlled-by-automation", options.automation, nullptr));
  shell.view = view;
  // The page is flat and still: drawing it in software saves the web process its GL compositor and buffers
  // (about 75 MB unshared with Mesa's software rasteriser).
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  shell.port->attach(view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &shell);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &shell);

  const auto& config = context.main_window;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  shell.port->attach_window(window);
  gtk_window_set_title(GTK_WINDOW(window), std::string(config.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  GdkGeometry limits{};
  limits.min_width = config.min_width;
  limits.min_height = config.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = load_icon(context)) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  // Closing the main window hides it, and the program ends from the tray's quit item; without a tray host
  // the close ends it.
  g_signal_connect(window, "delete-event", G_CALLBACK(on_main_window_delete), const_cast<char*>(config.label.data()));
  attach_main_window(window, view, shell.port, shell.context);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  webkit_web_view_load_uri(view, fmt::format("{}/{}", kAppOrigin, config.content).c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(view));

  // A later start of the program brings this window forward instead of running a second copy.
  on_instance_activation([port = shell.port] { port->show_main_window(); });

  g_idle_add(run_setup, &shell);
  gtk_main();

  if (shell.failure) return std::unexpected(*shell.failure);
  return shell.port->exit_code();
}

}  // namespace quillfen::shell

// Top-level windows on X11. The window manager's client list (EWMH) names them when one runs; with none,
// the mapped children of the root window are the top-level windows. A close request goes through the
// window manager's _NET_CLOSE_WINDOW when it offers one, otherwise straight to the window as the
// WM_DELETE_WINDOW message its own close button would send.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <utf8proc.h>

#include "platform/linux/linux.h"

namespace quillfen::platform::linux_host {

namespace {

// Longest property value read (in 32-bit units): far more windows or title than any desktop has.
constexpr long kMaxPropertyUnits = 1 << 16;
constexpr long kIconicState = 3;  // ICCCM WM_STATE

std::mutex& connections_lock() {
  static std::mutex lock;
  return lock;
}
std::set<Display*>& our_connections() {
  static std::set<Display*> connections;
  return connections;
}
XErrorHandler previous_handler = nullptr;

// A window may go away between listing it and reading it; the error that brings is no reason to end the
// process, which Xlib's default handler would do. Errors of other connections (the toolkit's) go on to
// the handler that was there before.
int quiet_errors(Display* display, XErrorEvent* event) {
  {
    const std::scoped_lock guard(connections_lock());
    if (our_connections().contains(display)) return 0;
  }
  return previous_handler != nullptr ? previous_handler(display, event) : 0;
}

// Put back on every use: the toolkit swaps its own handler in and out around its error traps.
void install_quiet_errors() {
  const std::scoped_lock guard(connections_lock());
  const XErrorHandler current = XSetErrorHandler(quiet_errors);
  if (current != quiet_errors) previous_handler = current;
}

class Connection {
 public:
  Connection() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    const std::scoped_lock guard(connections_lock());
    our_connections().insert(display_);
  }
  ~Connection() {
    if (display_ == nullptr) return;
    XCloseDisplay(display_);
    const std::scoped_lock guard(connections_lock());
    our_connections().erase(display_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return display_; }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

 private:
  Display* display_;
};

struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;                // format 8
  std::vector<unsigned long> items;  // format 32 (Xlib hands them over as longs)
};

std::optional<Property> read_property(Display* display, Window window, Atom name, Atom type) {
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, name, 0, kMaxPropertyUnits, False, type, &actual_type, &format, &count,
                         &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<Property> property;
  if (data != nullptr && actual_type != None) {
    property.emplace();
    property->type = actual_type;
    property->format = format;
    if (format == 8) {
      property->bytes.assign(reinterpret_cast<const char*>(data), count);
    } else if (format == 32) {
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      property->items.assign(longs, longs + count);
    }
  }
  if (data != nullptr) XFree(data);
  return property;
}

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  std::size_t at = 0;
  while (at < bytes.size()) {
    utf8proc_int32_t code = 0;
    const auto used = utf8proc_iterate(data + at, static_cast<utf8proc_ssize_t>(bytes.size() - at), &code);
    if (used <= 0) {
      out += "\xEF\xBF\xBD";
      ++at;
      continue;
    }
    out.append(bytes.substr(at, static_cast<std::size_t>(used)));
    at += static_cast<std::size_t>(used);
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (const char byte : bytes) {
    const auto code = static_cast<unsigned char>(byte);
    if (code < 0x80) {
      out += byte;
    } else {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

std::string window_title(const Connection& x, Window window) {
  if (auto name = read_property(x.get(), window, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING")); name) {
    return valid_utf8(name->bytes);
  }
  const auto name = read_property(x.get(), window, XA_WM_NAME, AnyPropertyType);
  if (!name || name->format != 8) return {};
  if (name->type == XA_STRING) return latin1_to_utf8(name->bytes);
  return valid_utf8(name->bytes);
}

std::uint32_t window_process(const Connection& x, Window window) {
  const auto pid = read_property(x.get(), window, x.atom("_NET_WM_PID"), XA_CARDINAL);
  if (!pid || pid->items.empty() || pid->items.front() > UINT32_MAX) return 0;
  return static_cast<std::uint32_t>(pid->items.front());
}

bool window_visible(const Connection& x, Window window) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(x.get(), window, &attributes) == 0) return false;
  if (attributes.map_state == IsViewable) return true;
  // A minimised window is still a window on the desktop.
  const Atom wm_state = x.atom("WM_STATE");
  const auto state = read_property(x.get(), window, wm_state, wm_state);
  return state && !state->items.empty() && state->items.front() == kIconicState;
}

std::optional<std::vector<Window>> client_list(const Connection& x) {
  const auto list = read_property(x.get(), DefaultRootWindow(x.get()), x.atom("_NET_CLIENT_LIST"), XA_WINDOW);
  if (!list) return std::nullopt;
  return std::vector<Window>(list->items.begin(), list->items.end());
}

std::vector<Window> root_children(const Connection& x) {
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> windows;
  if (XQueryTree(x.get(), DefaultRootWindow(x.get()), &root, &parent, &children, &count) == 0) return windows;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    // Menus and tooltips place themselves and are nobody's top-level window.
    if (XGetWindowAttributes(x.get(), children[i], &attributes) != 0 && attributes.override_redirect == False) {
      windows.push_back(children[i]);
    }
  }
  if (children != nullptr) XFree(children);
  return windows;
}

bool manager_offers(const Connection& x, Atom wanted) {
  const auto supported = read_property(x.get(), DefaultRootWindow(x.get()), x.atom("_NET_SUPPORTED"), XA_ATOM);
  if (!supported) return false;
  for (const auto atom : supported->items) {
    if (atom == wanted) return true;
  }
  return false;
}

bool window_accepts_delete(const Connection& x, Window window, Atom delete_window) {
  Atom* protocols = nullptr;
  int count = 0;
  if (XGetWMProtocols(x.get(), window, &protocols, &count) == 0) return false;
  bool found = false;
  for (int i = 0; i < count; ++i) found = found || protocols[i] == delete_window;
  if (protocols != nullptr) XFree(protocols);
  return found;
}

}  // namespace

std::expected<std::vector<TopLevelWindow>, std::string> top_level_windows() {
  install_quiet_errors();
  const Connection x;
  if (x.get() == nullptr) return std::unexpected(std::string("cannot reach the X display"));
  const auto managed = client_list(x);
  const std::vector<Window> windows = managed ? *managed : root_children(x);
  std::vector<TopLevelWindow> listed;
  listed.reserve(windows.size());
  for (const Window window : windows) {
    listed.push_back(TopLevelWindow{.id = window,
                                    .title = window_title(x, window),
                                    .process_id = window_process(x, window),
                                    .visible = window_visible(x, window)});
  }
  return listed;
}

std::expected<void, std::string> request_window_close(std::uint64_t window_id) {
  install_quiet_errors();
  const Connection x;
  if (x.get() == nullptr) return std::unexpected(std::string("cannot reach the X display"));
  const auto window = static_cast<Window>(window_id);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.format = 32;
  Status sent = 0;
  if (const Atom close = x.atom("_NET_CLOSE_WINDOW"); manager_offers(x, close)) {
    event.xclient.message_type = close;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // the request comes from a tool acting for the user
    sent = XSendEvent(x.get(), DefaultRootWindow(x.get()), False, SubstructureRedirectMask | SubstructureNotifyMask,
                      &event);
  } else {
    const Atom delete_window = x.atom("WM_DELETE_WINDOW");
    if (!window_accepts_delete(x, window, delete_window)) {
      return std::unexpected(fmt::format("window {:#x} takes no close request", window_id));
    }
    event.xclient.message_type = x.atom("WM_PROTOCOLS");
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    sent = XSendEvent(x.get(), window, False, NoEventMask, &event);
  }
  XSync(x.get(), False);
  if (sent == 0) return std::unexpected(fmt::format("the close request for window {:#x} was not sent", window_id));
  return {};
}

std::expected<ProcessImage, std::string> process_image(std::uint32_t pid) {
  const std::string folder = fmt::format("/proc/{}", pid);
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) {
    return std::unexpected(fmt::format("process {}: {}", pid, std::strerror(errno)));
  }
  std::array<char, PATH_MAX> path{};
  const auto length = ::readlink((folder + "/exe").c_str(), path.data(), path.size() - 1);
  if (length < 0) return std::unexpected(fmt::format("process {}: {}", pid, std::strerror(errno)));
  return ProcessImage{.path = std::string(path.data(), static_cast<std::size_t>(length)),
                      .system = status.st_uid != ::getuid()};
}

}  // namespace quillfen::platform::linux_host

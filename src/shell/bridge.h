#pragma once

// The bridge between the page and the core: invocations in (a command name and one JSON object of
// arguments), exactly one answer out for each, events to listeners and ordered message channels.
// It knows nothing of the window system; the shell gives it a ShellPort.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/context.h"
#include "shell/updater.h"

namespace quillfen::shell {

// Ordered, so that records reach the page with their keys in declaration order.
using Json = nlohmann::ordered_json;

// What the bridge needs of the window system.
class ShellPort {
 public:
  virtual ~ShellPort() = default;
  // Runs `work` on the main thread; work runs in the order it was posted, from whichever thread.
  virtual void post_to_main(std::function<void()> work) = 0;
  // Main thread: hands one message ({"callback": n, "payload": …}) to the page, for the document named
  // `document` (the name the page's bridge script gave it as it started). `taken` runs once, on the main
  // thread: true when that document has taken the message; false when it could not be handed over, or the
  // page now shows another document, which leaves it untaken.
  virtual void push_to_page(const std::string& message, const std::string& document,
                            std::function<void(bool taken)> taken) = 0;
  // Main thread: hands one answer to an invocation ({"id": n, "ok": …}) to the document named `document`;
  // `taken` as for push_to_page.
  virtual void reply_to_page(const std::string& reply, const std::string& document,
                             std::function<void(bool taken)> taken) = 0;
  // Main thread: the address of the page the main window shows now.
  virtual std::string page_uri() = 0;
  // Ends the event loop; the process then exits with `code`.
  virtual void exit(int code) = 0;
  // Starts the program anew and ends this process; the error is the text of a start that failed.
  virtual std::expected<void, std::string> restart() = 0;
  // The version of the shell itself (the web view engine that hosts the page).
  virtual std::string shell_version() = 0;
  // Main thread: shows the main window, restores it when minimised and gives it the focus.
  virtual void show_main_window() = 0;
};

// Whether `uri` is a page of the application's own, served from the embedded assets.
bool is_app_page(std::string_view uri);

// What an event sent with AppHandle::emit_heard reached: the listeners of the document the window showed as it
// was sent. A document that a load then replaces takes what it heard with it, so the event is heard no more.
class Hearing {
 public:
  Hearing() = default;  // heard by nobody

  // How many listeners of the document shown it went to, as AppHandle::emit answers.
  std::size_t listeners() const;
  // Whether a document that heard it may still be the one the window shows: it is shown, or a load from it has
  // started and not yet replaced it; and it did not refuse the event.
  bool still_heard() const;

 private:
  friend class AppHandle;
  struct Record;
  std::shared_ptr<Record> record_;
};

// The cloneable handle through which workers and commands reach the running application. A handle given
// with an invocation belongs to the document that asked: what it sends to the page (channel messages,
// listeners it registers) goes to that document and to no other.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<ShellPort> port);

  // This handle, for the document named `document`.
  AppHandle for_document(std::string document) const;
  const std::string& document() const { return document_; }

  // Sends `payload` to every listener of `event`; answers how many listeners of the document the window shows
  // it went to: none from the start of a load until a document calls (the one loaded, or the one shown before
  // when it calls first), and never those of a document a load has replaced.
  std::size_t emit(std::string_view event, const Json& payload) const;
  // As emit, answering what it reached, so that the sender can ask later whether it is still heard.
  Hearing emit_heard(std::string_view event, const Json& payload) const;
  // Sends one message to the callback `callback` (a channel or a listener) of this handle's document; nothing
  // reaches a page that is not the application's own.
  void push(std::uint64_t callback, const Json& payload) const;
  void run_on_main(std::function<void()> work) const;
  void show_main_window() const;
  void exit(int code) const;
  std::expected<void, std::string> restart() const;

  // Registers a listener of this handle's document. A listener whose document is gone is dropped the first
  // time an event finds it untaken.
  std::uint64_t listen(std::string event, std::uint64_t callback) const;
  void unlisten(std::string_view event, std::uint64_t event_id) const;

 private:
  friend class Channel;
  friend class Bridge;
  friend class Hearing;
  // Hands `message` to the page on the main thread; `taken` tells whether the page took it. A page other
  // than the application's own, or any document but `document`, never gets it.
  void deliver(std::string message, std::string document, std::function<void(bool taken)> taken) const;
  // Hands the answer to `command` to the page on the main thread, under the same rule; an answer that does
  // not reach the document that asked is logged, as a warning when `streamed` (the invocation had a channel).
  void answer(std::string reply, std::string document, std::string command, bool streamed) const;
  // Main thread: `document` called, so the window shows it.
  void called_from(const std::string& document) const;
  // Main thread: the window starts loading another document / the load has replaced the document it showed.
  void load_started() const;
  void load_committed() const;

  struct State;
  std::shared_ptr<State> state_;
  std::string document_;
};

// An ordered message channel the page passed as an argument; messages arrive in the order sent. A channel
// belongs to the document that made it (the document of the handle it was taken with): once a message to
// it has been dropped (the window shows another page, or the page was loaded anew), every later send fails.
class Channel {
 public:
  // What may wait toward the page at once; the sender waits while more would.
  static constexpr std::size_t kMaxMessagesInFlight = 64;
  static constexpr std::size_t kMaxBytesInFlight = 1024 * 1024;
  // A page that takes nothing for this long is gone.
  static constexpr std::chrono::seconds kPageTakeLimit{30};

  // The argument form of a channel is the text "__CHANNEL__:<callback id>".
  static std::optional<Channel> from_argument(const Json& value, AppHandle app);

  // Sends one message, first waiting while the page has not yet taken enough of what was sent before.
  // False when it cannot reach the page: an earlier message was dropped, or the page took nothing for
  // kPageTakeLimit.
  bool send(const Json& message) const;
  std::uint64_t id() const { return id_; }
  // Messages sent that the page has not taken yet.
  std::size_t in_flight() const;

 private:
  struct Delivery;
  Channel(std::uint64_t id, AppHandle app);
  std::uint64_t id_;
  AppHandle app_;
  std::shared_ptr<Delivery> delivery_;  // shared by copies
};

// Answers one invocation exactly once. Copies share the answer; when the last copy goes without
// an answer, the invocation is rejected so that the page never waits forever.
class Responder {
 public:
  using Send = std::function<void(Json reply)>;  // {"ok": true, "value": …} or {"ok": false, "error": "…"}

  Responder(std::string command, Send send);

  void resolve(Json value) const;
  void reject(std::string text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;
  Json args;  // one object, or a raw payload of another shape
  Responder responder;
  AppHandle app;
};

// Runs the page's commands. A local command works on this computer alone and never waits on the service:
// local commands have a lane of their own, which no command that talks to the service can take.
struct CommandHandler {
  std::function<void(Invocation)> run;
  std::function<bool(std::string_view command)> is_local;  // none: every command shares one lane
};

class Bridge {
 public:
  // Commands may block for their HTTP exchanges, a chat stream for as long as it lasts. The command lane
  // keeps kCommandThreads threads and starts more, up to kMostCommandThreads, while all are busy, so a
  // command held for minutes rarely keeps another waiting; past that they wait their turn. Local commands
  // have a lane of their own, which grows the same way, so that no number of held network commands keeps
  // them waiting. The shell's own operations have a third lane, so that a burst of slow commands never keeps
  // the window from answering or exiting.
  static constexpr std::size_t kCommandThreads = 8;
  static constexpr std::size_t kMostCommandThreads = 64;
  static constexpr std::size_t kLocalThreads = 2;
  static constexpr std::size_t kMostLocalThreads = 16;
  static constexpr std::size_t kShellThreads = 2;

  Bridge(AppContext context, std::shared_ptr<ShellPort> port, CommandHandler commands);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Main thread: one message from the page's bridge script, {"top": bool, "url": "…", "document": "…",
  // "request": "…"} where request is {"id": n, "cmd": "…", "args": {…}} as text and document is the name the
  // script gave its document as it started. The answer goes to that document alone, whatever the window
  // reports of loads meanwhile; the document's own script is what judges whether an answer is its own. An invocation refused before it runs
  // (from a frame or another page, or malformed) gets its answer's text at once, to be given back through
  // the message itself. Any other is answered exactly once, later, through the port's reply_to_page on the
  // main thread, unless the page that asked has been left or loaded anew by then.
  std::optional<std::string> receive(std::string_view message);

  const AppHandle& app() const { return app_; }

  // Main thread: the window tells of a load into its top frame: it has started (the document shown may be
  // about to go, so no listener counts until a document calls), and it has committed (the documents shown as
  // its loads started are gone for good). Events count as heard only by the listeners of the document shown.
  void page_load_started() { app_.load_started(); }
  void page_load_committed() { app_.load_committed(); }

 private:
  void dispatch(const std::string& command, const Json& args, const Responder& responder, const AppHandle& app);
  void run_shell_operation(const std::string& operation, const Json& args, const Responder& responder,
                           const AppHandle& app);

  const AppContext context_;
  std::shared_ptr<ShellPort> port_;
  AppHandle app_;
  CommandHandler commands_;
  // The self-update and its current offer.
  std::unique_ptr<updater::Updater> updater_ =
      std::make_unique<updater::Updater>(context_.updater, std::string(context_.identity.version));
  struct Workers;
  std::unique_ptr<Workers> workers_;
};

}  // namespace quillfen::shell

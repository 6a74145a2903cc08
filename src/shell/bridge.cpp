#include "shell/bridge.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "json/record.h"
#include "log.h"
#include "platform/platform.h"

namespace quillfen::shell {

namespace {

constexpr std::string_view kTarget = "quillfen_client::shell";
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

Json error_reply(std::string text) { return Json{{"ok", false}, {"error", std::move(text)}}; }

std::string refusal(const Json& id, std::string text) {
  Json reply = error_reply(std::move(text));
  reply["id"] = id;
  return json::compact(reply);
}

bool is_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string invalid_argument(std::string_view key, std::string_view operation, std::string_view problem) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, operation, problem);
}

struct ParsedRequest {
  Json document;  // discarded when the text is not JSON
  bool too_deep = false;
};

// Reads the page's request with the record layer's nesting limit. Nothing deeper is built (the parser
// itself keeps no recursion), so the request's own id survives to answer it.
ParsedRequest parse_request(const std::string& text) {
  ParsedRequest parsed;
  parsed.document = Json::parse(
      text,
      [&](int depth, Json::parse_event_t event, Json&) {
        using Event = Json::parse_event_t;
        const bool opens = event == Event::object_start || event == Event::array_start;
        if (opens && static_cast<std::size_t>(depth) >= json::kMaxDepth) parsed.too_deep = true;
        if (!parsed.too_deep) return true;
        // Past the limit only the top level's own members are kept: the id that the answer needs.
        return depth == 0 || (depth == 1 && (event == Event::key || event == Event::value));
      },
      false);
  return parsed;
}

// The id of the page's channel that an argument names ("__CHANNEL__:<decimal id>"), if it names one.
std::optional<std::uint64_t> channel_id(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (!text.starts_with(kChannelPrefix) || text.size() == kChannelPrefix.size()) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : std::string_view(text).substr(kChannelPrefix.size())) {
    if (c < '0' || c > '9' || id > (UINT64_MAX - 9) / 10) return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return id;
}

// Whether an invocation's arguments hand the command a channel of the page.
bool has_channel(const Json& args) {
  return args.is_object() && std::ranges::any_of(args, [](const Json& value) { return channel_id(value).has_value(); });
}

}  // namespace

bool is_app_page(std::string_view uri) {
  return uri.starts_with(kAppOrigin) && uri.substr(kAppOrigin.size()).starts_with('/');
}

// ---- AppHandle ----

struct AppHandle::State {
  struct Listener {
    std::string event;
    std::uint64_t id;
    std::uint64_t callback;
    std::string document;
  };

  std::shared_ptr<ShellPort> port;
  std::mutex lock;
  std::vector<Listener> listeners;
  std::uint64_t next_event_id = 1;
  // Whether the window has told of its documents yet (a call or a load); until it has, every listener counts.
  bool told = false;
  // The document the window shows, as far as its calls and loads tell: none from the start of a load until a
  // document calls, since what is handed over meanwhile may reach only a document about to go.
  std::optional<std::string> shown;
  // The documents shown when the loads since the last commit started: gone once a load commits. One that
  // calls meanwhile is still there (its load may yet fail), so it is shown again until then.
  std::set<std::string, std::less<>> leaving;
  // Every document a load has replaced: a call of one that comes late never makes it the shown one again.
  std::set<std::string, std::less<>> gone;
};

AppHandle::AppHandle(std::shared_ptr<ShellPort> port) : state_(std::make_shared<State>()) {
  state_->port = std::move(port);
}

AppHandle AppHandle::for_document(std::string document) const {
  AppHandle handle = *this;
  handle.document_ = std::move(document);
  return handle;
}

struct Hearing::Record {
  std::shared_ptr<AppHandle::State> state;
  // The documents of the listeners counted as it was sent, one entry for each listener.
  std::vector<std::string> documents;
  // The documents that did not take it; under the state's lock.
  std::set<std::string, std::less<>> refused;
};

std::size_t Hearing::listeners() const { return record_ ? record_->documents.size() : 0; }

bool Hearing::still_heard() const {
  if (!record_) return false;
  auto& state = *record_->state;
  const std::scoped_lock guard(state.lock);
  return std::ranges::any_of(record_->documents, [&](const std::string& document) {
    if (record_->refused.contains(document)) return false;
    return !state.told || document == state.shown || state.leaving.contains(document);
  });
}

std::size_t AppHandle::emit(std::string_view event, const Json& payload) const {
  return emit_heard(event, payload).listeners();
}

Hearing AppHandle::emit_heard(std::string_view event, const Json& payload) const {
  auto record = std::make_shared<Hearing::Record>();
  record->state = state_;
  std::vector<State::Listener> targets;
  {
    const std::scoped_lock guard(state_->lock);
    for (const auto& listener : state_->listeners) {
      if (listener.event != event) continue;
      targets.push_back(listener);
      // A listener of a document the window no longer shows is not heard, even before it is found untaken.
      if (!state_->told || listener.document == state_->shown) record->documents.push_back(listener.document);
    }
  }
  for (const auto& listener : targets) {
    const Json message{{"callback", listener.callback},
                       {"payload", {{"event", listener.event}, {"id", listener.id}, {"payload", payload}}}};
    // A listener that its document no longer takes belongs to a document that is gone.
    deliver(json::compact(message), listener.document,
            [record, id = listener.id, document = listener.document](bool taken) {
              if (taken) return;
              auto& state = *record->state;
              const std::scoped_lock guard(state.lock);
              std::erase_if(state.listeners, [id](const State::Listener& each) { return each.id == id; });
              record->refused.insert(document);
            });
  }
  Hearing hearing;
  hearing.record_ = std::move(record);
  return hearing;
}

void AppHandle::called_from(const std::string& document) const {
  const std::scoped_lock guard(state_->lock);
  state_->told = true;
  if (!state_->gone.contains(document)) state_->shown = document;
}

void AppHandle::load_started() const {
  const std::scoped_lock guard(state_->lock);
  state_->told = true;
  if (state_->shown) state_->leaving.insert(*std::exchange(state_->shown, std::nullopt));
}

void AppHandle::load_committed() const {
  const std::scoped_lock guard(state_->lock);
  state_->told = true;
  // The new document may have called before the window reported its load: then it is the one shown.
  if (state_->shown && state_->leaving.contains(*state_->shown)) state_->shown.reset();
  state_->gone.merge(state_->leaving);
  state_->leaving.clear();
}

void AppHandle::push(std::uint64_t callback, const Json& payload) const {
  deliver(json::compact(Json{{"callback", callback}, {"payload", payload}}), document_, [](bool) {});
}

namespace {

// Main thread. Judged when a message is handed over: the window may have left our page since it was sent.
// Which document of our page takes it is for that document's own script to judge.
bool showing_app_page(ShellPort& port, std::string_view what) {
  if (const std::string uri = port.page_uri(); !is_app_page(uri)) {
    log::debug(kTarget, "[shell] {} for the page was dropped: the window shows {}", what, uri);
    return false;
  }
  return true;
}

}  // namespace

void AppHandle::deliver(std::string message, std::string document, std::function<void(bool taken)> taken) const {
  state_->port->post_to_main(
      [state = state_, document = std::move(document), message = std::move(message), taken = std::move(taken)] {
        if (!showing_app_page(*state->port, "a message")) return taken(false);
        state->port->push_to_page(message, document, taken);
      });
}

void AppHandle::answer(std::string reply, std::string document, std::string command, bool streamed) const {
  // The page waits on a stream's answer to end what it shows of the stream: losing one is worth a warning.
  const auto dropped = [streamed, command](std::string_view why) {
    if (streamed) {
      log::warn(kTarget, "[shell] the answer to {} was dropped: {}", command, why);
    } else {
      log::info(kTarget, "[shell] the answer to {} was dropped: {}", command, why);
    }
  };
  state_->port->post_to_main([state = state_, document = std::move(document), reply = std::move(reply), dropped] {
    if (const std::string uri = state->port->page_uri(); !is_app_page(uri)) {
      return dropped(fmt::format("the window shows {}", uri));
    }
    state->port->reply_to_page(reply, document, [dropped](bool taken) {
      if (!taken) dropped("the page that asked is gone");
    });
  });
}

void AppHandle::run_on_main(std::function<void()> work) const { state_->port->post_to_main(std::move(work)); }

void AppHandle::show_main_window() const {
  state_->port->post_to_main([port = state_->port] { port->show_main_window(); });
}

void AppHandle::exit(int code) const { state_->port->exit(code); }

std::expected<void, std::string> AppHandle::restart() const { return state_->port->restart(); }

std::uint64_t AppHandle::listen(std::string event, std::uint64_t callback) const {
  const std::scoped_lock guard(state_->lock);
  const auto id = state_->next_event_id++;
  state_->listeners.push_back({std::move(event), id, callback, document_});
  return id;
}

void AppHandle::unlisten(std::string_view event, std::uint64_t event_id) const {
  const std::scoped_lock guard(state_->lock);
  std::erase_if(state_->listeners,
                [&](const State::Listener& listener) { return listener.event == event && listener.id == event_id; });
}

// ---- Channel ----

struct Channel::Delivery {
  std::string document;
  std::mutex lock;
  std::condition_variable room;
  std::size_t messages = 0;
  std::size_t bytes = 0;
  bool failed = false;
};

Channel::Channel(std::uint64_t id, AppHandle app)
    : id_(id), app_(std::move(app)), delivery_(std::make_shared<Delivery>()) {
  delivery_->document = app_.document();
}

bool Channel::send(const Json& message) const {
  std::string text = json::compact(Json{{"callback", id_}, {"payload", message}});
  const std::size_t size = text.size();
  auto& delivery = *delivery_;
  {
    std::unique_lock guard(delivery.lock);
    const bool room = delivery.room.wait_for(guard, kPageTakeLimit, [&] {
      return delivery.failed || delivery.messages == 0 ||
             (delivery.messages < kMaxMessagesInFlight && delivery.bytes + size <= kMaxBytesInFlight);
    });
    if (!room && !delivery.failed) {
      log::warn(kTarget, "[shell] channel {} closed: the page took nothing for {} s", id_, kPageTakeLimit.count());
      delivery.failed = true;
    }
    if (delivery.failed) return false;
    ++delivery.messages;
    delivery.bytes += size;
  }
  app_.deliver(std::move(text), delivery.document, [delivery = delivery_, size, id = id_](bool taken) {
    bool closed = false;
    {
      const std::scoped_lock guard(delivery->lock);
      --delivery->messages;
      delivery->bytes -= size;
      closed = !taken && !delivery->failed;
      if (!taken) delivery->failed = true;
    }
    delivery->room.notify_all();
    if (closed) log::warn(kTarget, "[shell] channel {} closed: the page it was made for is gone", id);
  });
  return true;
}

std::size_t Channel::in_flight() const {
  const std::scoped_lock guard(delivery_->lock);
  return delivery_->messages;
}

std::optional<Channel> Channel::from_argument(const Json& value, AppHandle app) {
  const auto id = channel_id(value);
  if (!id) return std::nullopt;
  return Channel(*id, std::move(app));
}

// ---- Responder ----

struct Responder::State {
  std::string command;
  Send send;
  std::atomic<bool> answered{false};

  bool claim() { return !answered.exchange(true, std::memory_order_acq_rel); }

  ~State() {
    if (claim()) {
      log::error(kTarget, "[shell] command {} ended without an answer", command);
      send(error_reply(fmt::format("command {} ended without an answer", command)));
    }
  }
};

Responder::Responder(std::string command, Send send) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->send = std::move(send);
}

void Responder::resolve(Json value) const {
  if (state_->claim()) state_->send(Json{{"ok", true}, {"value", std::move(value)}});
}

void Responder::reject(std::string text) const {
  if (state_->claim()) state_->send(error_reply(std::move(text)));
}

bool Responder::answered() const { return state_->answered.load(std::memory_order_acquire); }

// ---- Bridge ----

namespace {

// A lane of threads that grows while all of its threads are busy: `kept` threads wait for work for good,
// up to `most` run at once, and those beyond the kept ones end after a while without work. Destroying it
// runs what was posted and waits for every thread to end.
class GrowingLane {
 public:
  static constexpr std::chrono::seconds kIdleLimit{30};

  GrowingLane(std::size_t kept, std::size_t most) : state_(std::make_shared<State>()) {
    state_->kept = kept;
    state_->most = most;
  }
  GrowingLane(const GrowingLane&) = delete;
  GrowingLane& operator=(const GrowingLane&) = delete;

  ~GrowingLane() {
    std::unique_lock guard(state_->lock);
    state_->stopping = true;
    state_->wake.notify_all();
    state_->ended.wait(guard, [&] { return state_->threads == 0; });
  }

  void post(std::function<void()> work) {
    std::unique_lock guard(state_->lock);
    state_->queue.push_back(std::move(work));
    // Each waiting thread takes one piece of work; more work than waiting threads needs a thread more.
    if (state_->queue.size() <= state_->idle || state_->threads >= state_->most) {
      state_->wake.notify_one();
      return;
    }
    ++state_->threads;
    try {
      std::thread([state = state_] { run(*state); }).detach();
    } catch (const std::system_error& error) {
      // The threads already running take the work in turn.
      --state_->threads;
      log::warn(kTarget, "[shell] no further command thread: {}", error.what());
      if (state_->threads == 0) {
        auto lost = std::move(state_->queue);
        state_->queue.clear();
        guard.unlock();
        lost.clear();  // their responders reject the invocations
      }
    }
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable ended;
    std::deque<std::function<void()>> queue;
    std::size_t kept = 0;
    std::size_t most = 0;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool stopping = false;
  };

  static void run(State& state) {
    std::unique_lock guard(state.lock);
    while (true) {
      if (state.queue.empty()) {
        if (state.stopping) break;
        ++state.idle;
        const bool woken = state.wake.wait_for(guard, kIdleLimit, [&] { return !state.queue.empty() || state.stopping; });
        --state.idle;
        if (!woken && state.threads > state.kept) break;
        continue;
      }
      auto work = std::move(state.queue.front());
      state.queue.pop_front();
      guard.unlock();
      work();
      work = nullptr;
      guard.lock();
    }
    --state.threads;
    state.ended.notify_all();
  }

  std::shared_ptr<State> state_;
};

}  // namespace

struct Bridge::Workers {
  GrowingLane commands{kCommandThreads, kMostCommandThreads};
  GrowingLane local{kLocalThreads, kMostLocalThreads};
  asio::thread_pool shell{kShellThreads};
};

Bridge::Bridge(AppContext context, std::shared_ptr<ShellPort> port, CommandHandler commands)
    : context_(std::move(context)),
      port_(port),
      app_(std::move(port)),
      commands_(std::move(commands)),
      workers_(std::make_unique<Workers>()) {}

Bridge::~Bridge() {
  workers_->shell.join();
}

std::optional<std::string> Bridge::receive(std::string_view message) {
  // The envelope comes from the bridge script; only its request text is the page's.
  Json envelope = json::read<Json>(message).value_or(Json());
  if (!envelope.is_object()) envelope = Json::object();
  ParsedRequest parsed;
  if (const Json text = envelope.value("request", Json()); text.is_string()) {
    parsed = parse_request(text.get_ref<const std::string&>());
  }
  Json& request = parsed.document;
  const Json id = request.is_object() && request.contains("id") && request["id"].is_number() ? request["id"] : Json();
  const bool top = envelope.value("top", Json()) == true;
  const Json document_value = envelope.value("document", Json());
  std::string document = document_value.is_string() ? document_value.get<std::string>() : std::string();
  const Json url_value = envelope.value("url", Json());
  const std::string url = url_value.is_string() ? url_value.get<std::string>() : std::string();
  if (!top || !is_app_page(url) || !is_app_page(port_->page_uri())) {
    log::warn(kTarget, "[shell] refused an invocation from {} ({})", url.empty() ? "an unknown page" : url,
              top ? "top-level page" : "frame");
    return refusal(id, "invocations are accepted only from the application's own page");
  }
  app_.called_from(document);
  if (parsed.too_deep || !request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    log::warn(kTarget, "[shell] malformed invocation from the page{}", parsed.too_deep ? ": nested too deeply" : "");
    return refusal(id, "malformed invocation");
  }

  std::string command = request["cmd"].get<std::string>();
  Json args = request.contains("args") ? std::move(request["args"]) : Json::object();
  if (args.is_null()) args = Json::object();
  const bool shell_operation = command.starts_with("plugin:");
  // Anything but an object is a raw payload; the command refuses it when it takes arguments.
  if (!args.is_object() && shell_operation) {
    return refusal(id, fmt::format("invalid args for command `{}`: expected an object", command));
  }

  // The answer goes to the document that asked, and to no other: the name its script gave it travels with
  // the answer, and that script takes only what carries its own name.
  AppHandle app = app_.for_document(std::move(document));
  Responder responder(command, [app, id, command, streamed = has_channel(args)](Json reply) {
    reply["id"] = id;
    app.answer(json::compact(reply), app.document(), command, streamed);
  });
  const bool local = !shell_operation && commands_.is_local && commands_.is_local(command);
  auto work = [this, command = std::move(command), args = std::move(args), responder = std::move(responder),
               app = std::move(app)] { dispatch(command, args, responder, app); };
  if (shell_operation) {
    asio::post(workers_->shell, std::move(work));
  } else if (local) {
    workers_->local.post(std::move(work));
  } else {
    workers_->commands.post(std::move(work));
  }
  return std::nullopt;
}

void Bridge::dispatch(const std::string& command, const Json& args, const Responder& responder,
                      const AppHandle& app) {
  try {
    if (command.starts_with("plugin:")) {
      run_shell_operation(command, args, responder, app);
    } else {
      commands_.run(Invocation{command, args, responder, app});
    }
  } catch (const std::exception& error) {
    log::error(kTarget, "[shell] command {} failed: {}", command, error.what());
    responder.reject(fmt::format("command {} failed: {}", command, error.what()));
  } catch (...) {
    log::error(kTarget, "[shell] command {} failed", command);
    responder.reject(fmt::format("command {} failed", command));
  }
}

void Bridge::run_shell_operation(const std::string& operation, const Json& args, const Responder& responder,
                                 const AppHandle& app) {
  if (!context_.capability.allows(operation)) {
    log::warn(kTarget, "[shell] refused {}: not granted to the page", operation);
    responder.reject(fmt::format("{} not allowed by the application's capabilities", operation));
    return;
  }

  if (operation == "plugin:app|version") {
    responder.resolve(std::string(context_.identity.version));
  } else if (operation == "plugin:app|shell_version") {
    responder.resolve(port_->shell_version());
  } else if (operation == "plugin:autostart|enable" || operation == "plugin:autostart|disable") {
    const bool enable = operation == "plugin:autostart|enable";
    const auto changed = enable ? platform::enable_autostart(context_.identity.identifier, context_.identity.product_name)
                                : platform::disable_autostart(context_.identity.identifier);
    if (!changed) {
      log::warn(kTarget, "[shell] start at login not {}: {}", enable ? "enabled" : "disabled", changed.error());
      responder.reject(changed.error());
      return;
    }
    log::info(kTarget, "[shell] start at login {}", enable ? "enabled" : "disabled");
    responder.resolve(nullptr);
  } else if (operation == "plugin:autostart|is_enabled") {
    if (auto enabled = platform::autostart_enabled(context_.identity.identifier); enabled) {
      responder.resolve(*enabled);
    } else {
      responder.reject(std::move(enabled.error()));
    }
  } else if (operation == "plugin:event|listen" || operation == "plugin:event|unlisten") {
    const auto event = args.find("event");
    if (event == args.end() || !event->is_string() || !is_event_name(event->get_ref<const std::string&>())) {
      responder.reject(invalid_argument("event", operation, "expected an event name"));
      return;
    }
    const char* number_key = operation == "plugin:event|listen" ? "handler" : "eventId";
    const auto number = args.find(number_key);
    if (number == args.end() || !number->is_number_unsigned()) {
      responder.reject(invalid_argument(number_key, operation, "expected a non-negative integer"));
      return;
    }
    if (operation == "plugin:event|listen") {
      responder.resolve(app.listen(event->get<std::string>(), number->get<std::uint64_t>()));
    } else {
      app_.unlisten(event->get_ref<const std::string&>(), number->get<std::uint64_t>());
      responder.resolve(nullptr);
    }
  } else if (operation == "plugin:process|exit") {
    const auto code = args.find("code");
    int exit_code = 0;
    if (code != args.end() && !code->is_null()) {
      if (!code->is_number_integer() || *code < INT32_MIN || *code > INT32_MAX) {
        responder.reject(invalid_argument("code", operation, "expected a 32-bit integer"));
        return;
      }
      exit_code = code->get<int>();
    }
    log::info(kTarget, "[shell] the page asked to exit with code {}", exit_code);
    responder.resolve(nullptr);
    app_.exit(exit_code);
  } else if (operation == "plugin:process|restart") {
    log::info(kTarget, "[shell] the page asked for a restart");
    if (auto restarted = app_.restart(); !restarted) {
      log::error(kTarget, "[shell] {}", restarted.error());
      responder.reject(std::move(restarted.error()));
    } else {
      responder.resolve(nullptr);
    }
  } else if (operation == "plugin:updater|check") {
    auto timeout = updater::kDefaultCheckTimeout;
    if (const auto given = args.find("timeout"); given != args.end() && !given->is_null()) {
      if (!given->is_number_unsigned()) {
        responder.reject(invalid_argument("timeout", operation, "expected milliseconds"));
        return;
      }
      timeout = std::chrono::milliseconds(std::min<std::uint64_t>(given->get<std::uint64_t>(), updater::kMaxCheckTimeout.count()));
    }
    auto offer = updater_->check(timeout);
    if (!offer) {
      log::warn(kTarget, "[updater] check failed: {}", offer.error());
      responder.reject(std::move(offer.error()));
    } else {
      responder.resolve(*offer ? (*offer)->to_page() : Json(nullptr));
    }
  } else if (operation == "plugin:updater|download_and_install") {
    const auto on_event = args.find("onEvent");
    const auto channel = on_event == args.end() ? std::nullopt : Channel::from_argument(*on_event, app);
    if (!channel) {
      responder.reject(invalid_argument("onEvent", operation, "expected a channel"));
      return;
    }
    const auto offer = args.find("offer") != args.end() ? args.find("offer") : args.find("rid");
    auto installed = updater_->download_and_install(offer == args.end() ? Json(nullptr) : *offer,
                                                    [&channel](const Json& message) { channel->send(message); });
    if (!installed) {
      responder.reject(std::move(installed.error()));
    } else {
      responder.resolve(nullptr);
    }
  } else {
    responder.reject(fmt::format("{} is not available in this version", operation));
  }
}

}  // namespace quillfen::shell

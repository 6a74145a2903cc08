#include "shell/bridge.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/value.h"
#include "support/fake_port.h"
#include "support/log_capture.h"
#include "support/stand_in_cloud.h"

namespace quillfen::shell {
namespace {

using namespace std::chrono_literals;

using testing::FakePort;
using testing::kAppPage;
using testing::kFirstDocument;
using testing::kRunCeiling;

std::string envelope(const Json& request, bool top = true, std::string url = kAppPage,
                     std::string document = kFirstDocument) {
  return Json{{"top", top}, {"url", std::move(url)}, {"document", std::move(document)}, {"request", request.dump()}}
      .dump();
}

Json request(const std::string& command, Json args = Json::object(), int id = 1) {
  return Json{{"id", id}, {"cmd", command}, {"args", std::move(args)}};
}

// Main thread: hands one message to the bridge as the shell does; a refusal given at once is the page's answer too.
void send(Bridge& bridge, FakePort& port, const std::string& message) {
  if (auto refused = bridge.receive(message)) port.answers.push_back(Json::parse(*refused));
}

// Main thread: sends one message and runs posted work until its answer comes. An answer that does not come
// stops the test with what was asked, so that nothing after it reads an answer that is not there.
Json answer_to(Bridge& bridge, FakePort& port, const std::string& message) {
  const std::size_t before = port.answers.size();
  send(bridge, port, message);
  if (!port.run_until([&] { return port.answers.size() > before; })) {
    throw std::runtime_error(fmt::format("no answer within {} s to {}", kRunCeiling.count(), message));
  }
  return port.answers.back();
}

// How many answers the page got to each of the ids first, first + 1, … first + count - 1.
std::vector<int> answer_counts(const FakePort& port, int first, int count) {
  std::vector<int> counts(static_cast<std::size_t>(count));
  for (const Json& answer : port.answers) {
    const Json id = answer.value("id", Json());
    if (id.is_number_integer() && id >= first && id < first + count) ++counts[id.get<std::size_t>() - first];
  }
  return counts;
}

// Holds the commands that wait on it until it is opened. Handlers share it, so it outlives the test body
// while their threads are still leaving it.
class Gate {
 public:
  void wait() {
    std::unique_lock guard(lock_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return open_; });
  }
  void open() {
    {
      const std::scoped_lock guard(lock_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Whether `count` commands wait (or have waited) on it within `limit`.
  bool waiting_for(int count, std::chrono::milliseconds limit = kRunCeiling) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return waiting_ >= count; });
  }
  int waiting() {
    const std::scoped_lock guard(lock_);
    return waiting_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// Opens the gate however the test ends, so that a failed assertion never leaves a command held.
struct OpenOnExit {
  std::shared_ptr<Gate> gate;
  ~OpenOnExit() { gate->open(); }
};

// The commands' handler as a test sets it. A test may set another while a command is still leaving the one
// before, so each command runs the one set as it started, kept until it has left it.
class Handler {
 public:
  using Run = std::function<void(Invocation)>;
  explicit Handler(Run run) { *this = std::move(run); }
  Handler& operator=(Run run) {
    auto set = std::make_shared<const Run>(std::move(run));
    const std::scoped_lock guard(lock_);
    run_ = std::move(set);
    return *this;
  }
  void operator()(Invocation invocation) const {
    std::shared_ptr<const Run> run;
    {
      const std::scoped_lock guard(lock_);
      run = run_;
    }
    (*run)(std::move(invocation));
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const Run> run_;
};

// Threads that commands start to answer after they returned, each joined when the test ends.
class LaterAnswers {
 public:
  void start(std::function<void()> work) {
    const std::scoped_lock guard(lock_);
    threads_.emplace_back(std::move(work));
  }

 private:
  std::mutex lock_;
  std::vector<std::jthread> threads_;
};

class BridgeTest : public ::testing::Test {
 protected:
  // Sends one message and runs the main thread until its answer arrives; one that never does stops the test.
  Json call(const std::string& message) { return answer_to(bridge, *port, message); }
  Json call(const std::string& command, Json args) { return call(envelope(request(command, std::move(args)))); }

  // Runs the work posted so far, then posted work for a moment longer, so that a second answer would have
  // time to show.
  void settle() {
    port->run_posted();
    port->run_until([] { return false; }, 100ms);
  }

  testing::LogCapture log{"quillfen_client=info"};
  AppContext context = *build_context();
  std::shared_ptr<FakePort> port = std::make_shared<FakePort>();
  // Declared before the bridge, whose end waits for every command: joined once no command can start one.
  LaterAnswers later;
  Handler handler{[](Invocation invocation) {
    invocation.responder.reject("Command " + invocation.command + " not found");
  }};
  // get_login_state stands for the commands that work on this computer alone.
  Bridge bridge{context, port,
                {.run = [this](Invocation invocation) { handler(std::move(invocation)); },
                 .is_local = [](std::string_view command) { return command == "get_login_state"; }}};
};

TEST_F(BridgeTest, OnlyTheAppsOwnTopLevelPageIsServed) {
  const struct {
    const char* name;
    bool top;
    std::string url;
    std::string page;
    bool served;
  } cases[] = {
      {"app page", true, kAppPage, kAppPage, true},
      {"frame of the app page", false, kAppPage, kAppPage, false},
      {"foreign page", true, "https://example.invalid/", kAppPage, false},
      {"look-alike origin", true, "quillfen://localhost.evil/index.html", kAppPage, false},
      {"window navigated away", true, kAppPage, "about:blank", false},
  };
  for (const auto& c : cases) {
    port->uri = c.page;
    const Json reply = call(envelope(request("plugin:app|version", {}, 42), c.top, c.url));
    EXPECT_EQ(reply["id"], 42) << c.name;
    EXPECT_EQ(reply["ok"], c.served) << c.name;
    if (c.served) {
      EXPECT_EQ(reply["value"], "1.1.0") << c.name;
    } else {
      EXPECT_EQ(reply["error"], "invocations are accepted only from the application's own page") << c.name;
    }
  }
  EXPECT_TRUE(log.contains("[shell] refused an invocation from https://example.invalid/ (top-level page)"));
  EXPECT_TRUE(log.contains("[shell] refused an invocation from quillfen://localhost/index.html (frame)"));
}

TEST_F(BridgeTest, MalformedInvocationsAreAnsweredWithAnError) {
  const struct {
    const char* name;
    std::string message;
    Json id;
  } cases[] = {
      {"envelope is not JSON", "{", nullptr},
      {"request is not JSON", Json{{"top", true}, {"url", kAppPage}, {"request", "{"}}.dump(), nullptr},
      {"no command", envelope(Json{{"id", 5}}), 5},
      {"command is not text", envelope(Json{{"id", 6}, {"cmd", 7}}), 6},
      {"arguments are a list", envelope(Json{{"id", 7}, {"cmd", "x"}, {"args", Json::array()}}), 7},
  };
  for (const auto& c : cases) {
    const Json reply = call(c.message);
    EXPECT_EQ(reply["ok"], false) << c.name;
    EXPECT_EQ(reply["id"], c.id) << c.name;
    EXPECT_TRUE(reply["error"].is_string()) << c.name;
  }
}

// Text of a request whose args (or id) hold `depth` nested lists.
std::string nested_request(std::size_t depth, bool in_id) {
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  return in_id ? R"({"id":)" + nested + R"(,"cmd":"probe","args":{}})"
               : R"({"id":9,"cmd":"probe","args":{"deep":)" + nested + "}}";
}

TEST_F(BridgeTest, DeeplyNestedInvocationsAreAnsweredNotFollowed) {
  bool handled = false;
  handler = [&](Invocation invocation) {
    handled = true;
    invocation.responder.resolve(nullptr);
  };
  const auto send = [&](const std::string& text) {
    return call(Json{{"top", true}, {"url", kAppPage}, {"document", kFirstDocument}, {"request", text}}.dump());
  };

  const Json deep_args = send(nested_request(100'000, false));
  EXPECT_EQ(deep_args["id"], 9);
  EXPECT_EQ(deep_args["error"], "malformed invocation");
  const Json deep_id = send(nested_request(100'000, true));
  EXPECT_EQ(deep_id["id"], nullptr);
  EXPECT_EQ(deep_id["error"], "malformed invocation");
  EXPECT_FALSE(handled);

  // Up to the record layer's limit, the command gets the whole value.
  EXPECT_EQ(send(nested_request(json::kMaxDepth - 2, false))["ok"], true);
  EXPECT_TRUE(handled);
  EXPECT_EQ(send(nested_request(json::kMaxDepth - 1, false))["error"], "malformed invocation");
}

TEST_F(BridgeTest, CommandsRunOnAWorkerThreadWithTheirArguments) {
  std::thread::id worker;
  Json seen;
  handler = [&](Invocation invocation) {
    worker = std::this_thread::get_id();
    seen = invocation.args;
    invocation.responder.resolve({{"echo", invocation.args}});
  };
  const Json reply = call("do_thing", {{"deviceId", "a/b"}, {"n", 3}});
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["value"]["echo"]["deviceId"], "a/b");
  EXPECT_NE(worker, std::this_thread::get_id());

  // Absent and null arguments both reach the command as an empty object.
  call(envelope(Json{{"id", 2}, {"cmd", "do_thing"}}));
  EXPECT_EQ(seen, Json::object());
  call(envelope(Json{{"id", 3}, {"cmd", "do_thing"}, {"args", nullptr}}));
  EXPECT_EQ(seen, Json::object());
}

TEST_F(BridgeTest, EveryInvocationIsAnsweredExactlyOnce) {
  const struct {
    const char* name;
    std::function<void(Invocation)> handler;
    Json expected;
  } cases[] = {
      {"throws", [](Invocation) { throw std::runtime_error("boom"); },
       {{"ok", false}, {"error", "command probe failed: boom"}}},
      {"answers twice",
       [](Invocation invocation) {
         invocation.responder.resolve(1);
         invocation.responder.resolve(2);
         invocation.responder.reject("late");
       },
       {{"ok", true}, {"value", 1}}},
      {"answers then throws",
       [](Invocation invocation) {
         invocation.responder.resolve("done");
         throw std::runtime_error("after the answer");
       },
       {{"ok", true}, {"value", "done"}}},
      {"never answers", [](Invocation) {}, {{"ok", false}, {"error", "command probe ended without an answer"}}},
      {"answers later from its own thread",
       [this](Invocation invocation) {
         later.start([responder = invocation.responder] {
           std::this_thread::sleep_for(20ms);
           responder.resolve("later");
         });
       },
       {{"ok", true}, {"value", "later"}}},
  };
  for (const auto& c : cases) {
    handler = c.handler;
    port->answers.clear();
    Json reply = call("probe", Json::object());
    settle();
    EXPECT_EQ(port->answers.size(), 1u) << c.name;
    reply.erase("id");
    EXPECT_EQ(reply, c.expected) << c.name;
  }
}

TEST_F(BridgeTest, ShellOperationsOutsideTheCapabilitySetAreRefused) {
  bool handler_called = false;
  handler = [&](Invocation invocation) {
    handler_called = true;
    invocation.responder.resolve(nullptr);
  };
  for (const char* operation : {"plugin:window|hide", "plugin:window|close", "plugin:window|set_size",
                                "plugin:webview|create_webview_window", "plugin:fs|read_file"}) {
    const Json reply = call(operation, Json::object());
    EXPECT_EQ(reply["error"], std::string(operation) + " not allowed by the application's capabilities");
  }
  EXPECT_FALSE(handler_called);
  EXPECT_TRUE(log.contains("[shell] refused plugin:window|hide: not granted to the page"));

  EXPECT_EQ(call("plugin:app|shell_version", Json::object())["value"], "TestShell 2.0.1");

  // Granted, but this version of the shell has nothing behind it yet.
  EXPECT_EQ(call("plugin:menu|new", Json::object())["error"], "plugin:menu|new is not available in this version");
}

TEST_F(BridgeTest, EventsReachTheirListenersUntilUnlistened) {
  const Json first = call("plugin:event|listen", {{"event", "locate-ping"}, {"target", {{"kind", "Any"}}}, {"handler", 11}});
  const Json second = call("plugin:event|listen", {{"event", "locate-ping"}, {"handler", 12}});
  call("plugin:event|listen", {{"event", "other"}, {"handler", 13}});
  ASSERT_EQ(first["ok"], true);
  ASSERT_NE(first["value"], second["value"]);

  EXPECT_EQ(bridge.app().emit("locate-ping", {{"at", 1}}), 2u) << "the count of listeners it went to";
  ASSERT_TRUE(port->run_until([&] { return port->page.size() == 2; }));
  EXPECT_EQ(port->page[0], (Json{{"callback", 11}, {"payload", {{"event", "locate-ping"}, {"id", first["value"]}, {"payload", {{"at", 1}}}}}}));
  EXPECT_EQ(port->page[1]["callback"], 12);

  EXPECT_EQ(call("plugin:event|unlisten", {{"event", "locate-ping"}, {"eventId", first["value"]}})["ok"], true);
  bridge.app().emit("locate-ping", 2);
  ASSERT_TRUE(port->run_until([&] { return port->page.size() == 3; }));
  EXPECT_EQ(port->page[2]["callback"], 12);

  // A page loaded anew takes none of the old page's events, and the old page's listeners are dropped once
  // an event finds them untaken. Once the new document has called, they no longer count as reached.
  port->document = "second";
  EXPECT_EQ(call(envelope(request("plugin:app|version", Json::object(), 2), true, kAppPage, "second"))["ok"], true);
  EXPECT_EQ(bridge.app().emit("locate-ping", 3), 0u);
  bridge.app().emit("other", 3);
  settle();
  EXPECT_EQ(port->page.size(), 3u);
  EXPECT_EQ(bridge.app().emit("locate-ping", 4), 0u);
  EXPECT_EQ(bridge.app().emit("other", 4), 0u);
  port->document = kFirstDocument;

  for (const Json& args : {Json{{"event", ""}, {"handler", 1}}, Json{{"event", "a b"}, {"handler", 1}},
                           Json{{"event", "x"}}, Json{{"event", "x"}, {"handler", -1}}}) {
    EXPECT_TRUE(call("plugin:event|listen", args)["error"].get<std::string>().starts_with(
        "invalid args `"))
        << args.dump();
  }
}

// An event counts as heard only by the document the window shows: the old document's listeners count until a
// load starts, then nobody's until the new document calls, and a late call of the old one changes nothing.
TEST_F(BridgeTest, AnEventCountsOnlyTheListenersOfTheDocumentShown) {
  const auto listen = [&](const char* document, int handler, int id) {
    return call(envelope(request("plugin:event|listen", {{"event", "incoming-transfer"}, {"handler", handler}}, id),
                         true, kAppPage, document));
  };
  ASSERT_EQ(listen(kFirstDocument, 11, 1)["ok"], true);
  EXPECT_EQ(bridge.app().emit("incoming-transfer", 1), 1u);

  bridge.page_load_started();
  EXPECT_EQ(bridge.app().emit("incoming-transfer", 2), 0u) << "what the old document takes now may be lost with it";
  settle();
  bridge.page_load_committed();
  port->document = "second";
  EXPECT_EQ(bridge.app().emit("incoming-transfer", 3), 0u) << "the old document is gone";
  send(bridge, *port, envelope(request("plugin:app|version", Json::object(), 2)));  // a late call of the old one
  settle();
  EXPECT_EQ(bridge.app().emit("incoming-transfer", 4), 0u);

  ASSERT_EQ(listen("second", 12, 3)["ok"], true);
  EXPECT_EQ(bridge.app().emit("incoming-transfer", 5), 1u);
  settle();

  // The next document's first call reaches the core before the window reports that its load committed.
  bridge.page_load_started();
  port->document = "third";
  ASSERT_EQ(listen("third", 13, 4)["ok"], true);
  bridge.page_load_committed();
  EXPECT_EQ(bridge.app().emit("incoming-transfer", 6), 1u);
  settle();
  std::vector<std::pair<Json, Json>> heard;
  for (const Json& message : port->page) heard.emplace_back(message["callback"], message["payload"]["payload"]);
  EXPECT_EQ(heard, (std::vector<std::pair<Json, Json>>{{11, 1}, {11, 2}, {12, 5}, {13, 6}}));
}

// A document a load replaced stays gone: further loads with no call between them, then a late call of it,
// do not make it the shown one again.
TEST_F(BridgeTest, ADocumentReplacedStaysGoneThroughTheLoadsThatFollow) {
  ASSERT_EQ(call("plugin:event|listen", {{"event", "incoming-transfer"}, {"handler", 11}})["ok"], true);
  for (int load = 0; load < 2; ++load) {
    bridge.page_load_started();
    bridge.page_load_committed();
  }
  port->document = "third";
  send(bridge, *port, envelope(request("plugin:app|version", Json::object(), 2)));  // a late call of the first
  settle();
  EXPECT_EQ(bridge.app().emit("incoming-transfer", 1), 0u);

  // A load that brings no document leaves the one shown before it, which counts again once it calls.
  port->document = "fourth";
  ASSERT_EQ(call(envelope(request("plugin:event|listen", {{"event", "incoming-transfer"}, {"handler", 14}}, 3),
                          true, kAppPage, "fourth"))["ok"],
            true);
  bridge.page_load_started();
  EXPECT_EQ(bridge.app().emit("incoming-transfer", 2), 0u);
  EXPECT_EQ(call(envelope(request("plugin:app|version", Json::object(), 4), true, kAppPage, "fourth"))["ok"], true);
  EXPECT_EQ(bridge.app().emit("incoming-transfer", 3), 1u);
  settle();
}

// What an event reached stays heard while the document that heard it is shown, or only about to go; once a
// load has replaced that document, or the document did not take it, it is heard no more.
TEST_F(BridgeTest, AnEventStaysHeardOnlyWhileTheDocumentThatHeardItIsShown) {
  EXPECT_FALSE(Hearing().still_heard());
  ASSERT_EQ(call("plugin:event|listen", {{"event", "incoming-transfer"}, {"handler", 11}})["ok"], true);
  const Hearing heard = bridge.app().emit_heard("incoming-transfer", 1);
  EXPECT_EQ(heard.listeners(), 1u);
  settle();
  EXPECT_TRUE(heard.still_heard());

  bridge.page_load_started();
  EXPECT_TRUE(heard.still_heard()) << "the load may yet fail and leave the document shown";
  const Hearing unheard = bridge.app().emit_heard("incoming-transfer", 2);
  EXPECT_EQ(unheard.listeners(), 0u);
  EXPECT_FALSE(unheard.still_heard());
  bridge.page_load_committed();
  port->document = "second";
  settle();
  EXPECT_FALSE(heard.still_heard()) << "the document that heard it is gone";

  ASSERT_EQ(call(envelope(request("plugin:event|listen", {{"event", "incoming-transfer"}, {"handler", 12}}, 2), true,
                          kAppPage, "second"))["ok"],
            true);
  port->document = "third";  // the window shows another document before it reports the load
  const Hearing refused = bridge.app().emit_heard("incoming-transfer", 3);
  EXPECT_EQ(refused.listeners(), 1u);
  settle();
  EXPECT_FALSE(refused.still_heard()) << "the document did not take it";
  std::vector<Json> callbacks;
  for (const Json& message : port->page) callbacks.push_back(message["callback"]);
  EXPECT_EQ(callbacks, std::vector<Json>{11});
}

TEST_F(BridgeTest, ChannelMessagesArriveInOrderAndBeforeTheAnswer) {
  handler = [](Invocation invocation) {
    const auto channel = Channel::from_argument(invocation.args["onEvent"], invocation.app);
    if (!channel) return invocation.responder.reject("no channel");
    for (int i = 0; i < 200; ++i) channel->send({{"event", "Progress"}, {"data", {{"chunkLength", i}}}});
    invocation.responder.resolve("finished");
  };
  const Json reply = call("download", {{"onEvent", "__CHANNEL__:77"}});
  EXPECT_EQ(reply["value"], "finished");
  ASSERT_EQ(port->page.size(), 200u);  // all pushed before the reply ran
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(port->page[i]["callback"], 77);
    EXPECT_EQ(port->page[i]["payload"]["data"]["chunkLength"], i);
  }

  for (const Json& value : {Json("__CHANNEL__:"), Json("__CHANNEL__:x1"), Json("__CHANNEL__:-1"), Json(77),
                            Json("__CHANNEL__:99999999999999999999999"), Json("77")}) {
    EXPECT_FALSE(Channel::from_argument(value, bridge.app())) << value.dump();
  }
}

TEST_F(BridgeTest, NothingIsPushedToAPageThatIsNotTheApplications) {
  call("plugin:event|listen", {{"event", "locate-ping"}, {"handler", 5}});
  handler = [](Invocation invocation) {
    Channel::from_argument(invocation.args["onEvent"], invocation.app)->send("one");
    invocation.responder.resolve(nullptr);
  };
  port->uri = "https://example.invalid/";
  bridge.app().emit("locate-ping", 1);
  bridge.app().push(77, "two");
  settle();
  EXPECT_TRUE(port->page.empty());

  // The page left is gone with its listeners; the page shown again listens anew.
  port->uri = kAppPage;
  EXPECT_EQ(bridge.app().emit("locate-ping", 2), 0u);
  call("plugin:event|listen", {{"event", "locate-ping"}, {"handler", 5}});
  bridge.app().emit("locate-ping", 3);
  ASSERT_TRUE(port->run_until([&] { return port->page.size() == 1; }));
  EXPECT_EQ(port->page[0]["payload"]["payload"], 3);
}

// What an endless sender command has done. Its thread shares it, so nothing it touches goes with the test's
// locals.
struct Sender {
  std::atomic<std::size_t> sent = 0;
  std::atomic<std::size_t> waiting = 0;  // what waited toward the page after its latest send
  std::atomic<bool> stopped = false;
};

// Main thread: the window leaves the page, which takes what it was handed; the sender's next send fails.
void leave_page(FakePort& port) {
  port.uri = "https://example.invalid/";
  port.take_all();
}

// However a case ends, its sender has stopped before the case's locals go and the next case begins.
struct StopsTheSender {
  FakePort& port;
  const Sender& sender;
  ~StopsTheSender() {
    if (sender.stopped) return;
    leave_page(port);
    // A sender waiting for room gives up within the channel's own limit, which the ceiling is above.
    EXPECT_TRUE(port.run_until([&] { return sender.stopped.load(); })) << "the sender did not stop";
  }
};

// An endless sender to a page that has stopped taking what it is handed: the sender waits with a bounded
// amount on its way, goes on as the page takes it, and stops once the window leaves the page.
TEST_F(BridgeTest, AChannelSenderWaitsWhileThePageHasNotTakenWhatWasSent) {
  const struct {
    const char* name;
    std::size_t message_bytes;
    std::size_t in_flight;  // what may wait toward the page
  } cases[] = {
      {"small messages", 10, Channel::kMaxMessagesInFlight},
      {"large messages", 300 * 1024, Channel::kMaxBytesInFlight / (300 * 1024 + 40)},
      {"one message beyond the byte bound", 2 * Channel::kMaxBytesInFlight, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port->page.clear();
    port->uri = kAppPage;
    port->page_takes = false;
    port->answers.clear();
    const auto sender = std::make_shared<Sender>();
    handler = [sender, message_bytes = c.message_bytes](Invocation invocation) {
      const auto channel = Channel::from_argument(invocation.args["onEvent"], invocation.app);
      const std::string text(message_bytes, 'd');
      while (channel->send({{"type", "delta"}, {"text", text}})) {
        sender->waiting = channel->in_flight();
        ++sender->sent;
      }
      sender->stopped = true;
      invocation.responder.resolve("stopped");
    };
    const StopsTheSender stops{*port, *sender};
    send(bridge, *port, envelope(request("support_chat_stream", {{"onEvent", "__CHANNEL__:5"}})));

    // The sender fills what may wait toward the page, and then waits: it sends nothing more.
    ASSERT_TRUE(port->run_until([&] { return sender->sent == c.in_flight && port->page.size() == c.in_flight; }))
        << sender->sent << " sent, " << port->page.size() << " handed to the page";
    settle();
    EXPECT_EQ(sender->sent, c.in_flight);
    EXPECT_EQ(sender->waiting, c.in_flight);
    EXPECT_EQ(port->page.size(), c.in_flight);

    port->take_all();
    ASSERT_TRUE(port->run_until([&] { return sender->sent == 2 * c.in_flight; })) << sender->sent << " sent";
    settle();
    EXPECT_EQ(sender->sent, 2 * c.in_flight) << "as many again once the page took the first";

    leave_page(*port);
    ASSERT_TRUE(port->run_until([&] { return sender->stopped.load(); })) << "the sender goes on sending";
    settle();
    EXPECT_TRUE(port->answers.empty()) << "the answer is not given to a page that is not ours";
  }
}

// An answer goes to the document that asked: not to a page loaded after it, nor to another page.
TEST_F(BridgeTest, AnAnswerReachesOnlyTheDocumentThatAsked) {
  const auto gate = std::make_shared<Gate>();
  const OpenOnExit open{gate};
  handler = [gate](Invocation invocation) {
    if (invocation.command == "held") gate->wait();
    invocation.responder.resolve(invocation.command);
  };
  send(bridge, *port, envelope(request("held", Json::object(), 7)));
  ASSERT_TRUE(gate->waiting_for(1));
  port->document = "second";  // the page was loaded anew
  gate->open();
  EXPECT_TRUE(port->run_until(
      [&] { return log.contains("[shell] the answer to held was dropped: the page that asked is gone"); }));
  EXPECT_TRUE(port->answers.empty()) << port->answers.front().dump();
  EXPECT_EQ(call(envelope(request("quick", Json::object(), 8), true, kAppPage, "second"))["value"], "quick")
      << "the new page is answered";
}

// The page waits on a stream's answer to end what it shows of the stream: when that answer, or a message of
// its channel, does not reach the page, a warning says so. A plain answer dropped with its page stays at info.
TEST_F(BridgeTest, WhatAStreamLosesOnItsWayToThePageIsWarnedOf) {
  const auto gate = std::make_shared<Gate>();
  const OpenOnExit open{gate};
  handler = [gate](Invocation invocation) {
    gate->wait();
    if (const auto channel = Channel::from_argument(invocation.args.value("onEvent", Json()), invocation.app)) {
      channel->send({{"type", "delta"}});
    }
    invocation.responder.resolve(nullptr);
  };
  send(bridge, *port, envelope(request("support_chat_stream", {{"onEvent", "__CHANNEL__:5"}}, 7)));
  send(bridge, *port, envelope(request("support_sessions", Json::object(), 8)));
  ASSERT_TRUE(gate->waiting_for(2));
  const auto logged = [&](std::string_view level, std::string_view text) {
    return std::ranges::any_of(log.lines(), [&](const std::string& line) {
      return line.find(level) != std::string::npos && line.find(text) != std::string::npos;
    });
  };
  const auto channel_closed = [&] {
    return logged(" WARN ", "[shell] channel 5 closed: the page it was made for is gone");
  };
  const auto stream_answer_dropped = [&] {
    return logged(" WARN ", "[shell] the answer to support_chat_stream was dropped: the page that asked is gone");
  };
  const auto plain_answer_dropped = [&] {
    return logged(" INFO ", "[shell] the answer to support_sessions was dropped: the page that asked is gone");
  };
  port->document = "second";  // the page was loaded anew
  gate->open();
  port->run_until([&] { return channel_closed() && stream_answer_dropped() && plain_answer_dropped(); });
  EXPECT_TRUE(channel_closed());
  EXPECT_TRUE(stream_answer_dropped());
  EXPECT_TRUE(plain_answer_dropped());
}

// A document's first calls may reach the core before the window reports that its load committed: they are
// answered all the same.
TEST_F(BridgeTest, ACallTakenBeforeTheLoadIsReportedIsAnswered) {
  const auto gate = std::make_shared<Gate>();
  const OpenOnExit open{gate};
  handler = [gate](Invocation invocation) {
    gate->wait();
    invocation.responder.resolve(invocation.command);
  };
  port->document = "second";  // the window shows a document loaded anew, whatever it has reported of it
  send(bridge, *port, envelope(request("get_login_state", Json::object(), 3), true, kAppPage, "second"));
  ASSERT_TRUE(gate->waiting_for(1));
  gate->open();
  ASSERT_TRUE(port->run_until([&] { return !port->answers.empty(); })) << "the first call was never answered";
  EXPECT_EQ(port->answers.front(), (Json{{"ok", true}, {"value", "get_login_state"}, {"id", 3}}));
}

// A channel belongs to the page that made it: once one of its messages is dropped every later send fails,
// and a page loaded anew gets nothing sent on the old page's channels.
TEST_F(BridgeTest, AChannelWhoseMessageWasDroppedFailsItsLaterSends) {
  const auto away = Channel::from_argument("__CHANNEL__:8", bridge.app());
  port->uri = "https://example.invalid/";
  EXPECT_TRUE(away->send("one"));
  settle();
  EXPECT_FALSE(away->send("two"));
  port->uri = kAppPage;
  EXPECT_FALSE(away->send("three")) << "the page the channel was made for is gone";
  settle();

  const auto old_page = Channel::from_argument("__CHANNEL__:9", bridge.app().for_document(kFirstDocument));
  EXPECT_TRUE(old_page->send("before"));
  settle();
  port->document = "second";
  const auto new_page = Channel::from_argument("__CHANNEL__:9", bridge.app().for_document("second"));
  EXPECT_TRUE(old_page->send("after"));
  EXPECT_TRUE(new_page->send("new"));
  settle();
  EXPECT_FALSE(old_page->send("later"));
  EXPECT_TRUE(new_page->send("again"));
  settle();
  std::vector<Json> payloads;
  for (const Json& message : port->page) payloads.push_back(message["payload"]);
  EXPECT_EQ(payloads, (std::vector<Json>{"before", "new", "again"}));
}

TEST_F(BridgeTest, HeldCommandsNeverDelayTheShellsOwnOperations) {
  const auto gate = std::make_shared<Gate>();
  const OpenOnExit open{gate};
  handler = [gate](Invocation invocation) {
    gate->wait();
    invocation.responder.resolve(nullptr);
  };
  for (int i = 0; i < 32; ++i) send(bridge, *port, envelope(request("slow_command", Json::object(), 100 + i)));
  ASSERT_TRUE(gate->waiting_for(32)) << "each held command has a thread";

  EXPECT_EQ(call("plugin:app|version", Json::object())["value"], "1.1.0");
  EXPECT_EQ(call("plugin:process|exit", {{"code", 0}})["ok"], true);
  EXPECT_TRUE(port->run_until([&] { return port->exit_code.has_value(); })) << "the exit was never carried out";
  EXPECT_EQ(answer_counts(*port, 100, 32), std::vector<int>(32, 0)) << "every held command is still held";

  gate->open();
  EXPECT_TRUE(port->run_until([&] { return answer_counts(*port, 100, 32) == std::vector<int>(32, 1); }));
}

// However many commands that talk to the service are held (chat streams, calls to a silent service), a local
// command is answered while they are all still held; the held ones wait their turn beyond the lane's limit
// and are each answered once.
TEST_F(BridgeTest, HeldNetworkCommandsNeverKeepALocalCommandWaiting) {
  const auto gate = std::make_shared<Gate>();
  const OpenOnExit open{gate};
  handler = [gate](Invocation invocation) {
    if (invocation.command == "get_login_state") return invocation.responder.resolve("quick");
    gate->wait();
    invocation.responder.resolve(nullptr);
  };
  constexpr int kHeld = 170;  // well past the network lane's limit
  for (int i = 0; i < kHeld; ++i) {
    send(bridge, *port, envelope(request(i % 2 == 0 ? "support_chat_stream" : "support_sessions", Json::object(), 100 + i)));
  }
  ASSERT_TRUE(gate->waiting_for(static_cast<int>(Bridge::kMostCommandThreads)));
  settle();
  EXPECT_EQ(gate->waiting(), static_cast<int>(Bridge::kMostCommandThreads)) << "the others wait their turn";

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call(envelope(request("get_login_state", Json::object(), 10 + i)))["value"], "quick");
  }
  EXPECT_EQ(answer_counts(*port, 100, kHeld), std::vector<int>(kHeld, 0)) << "every network command is still held";

  gate->open();
  EXPECT_TRUE(port->run_until([&] { return answer_counts(*port, 100, kHeld) == std::vector<int>(kHeld, 1); }));
  settle();
  EXPECT_EQ(answer_counts(*port, 100, kHeld), std::vector<int>(kHeld, 1));
}

TEST_F(BridgeTest, ProcessOperations) {
  EXPECT_EQ(call("plugin:process|exit", {{"code", "zero"}})["ok"], false);
  settle();
  EXPECT_FALSE(port->exit_code);

  EXPECT_EQ(call("plugin:process|exit", {{"code", 3}})["ok"], true);  // answered before the loop ends
  ASSERT_TRUE(port->run_until([&] { return port->exit_code.has_value(); })) << "the exit was never carried out";
  EXPECT_EQ(*port->exit_code, 3);

  port->exit_code.reset();
  call("plugin:process|exit", Json::object());
  ASSERT_TRUE(port->run_until([&] { return port->exit_code.has_value(); })) << "the exit was never carried out";
  EXPECT_EQ(port->exit_code, 0);

  EXPECT_EQ(call("plugin:process|restart", Json::object())["error"], "restart is not possible here");
}

}  // namespace
}  // namespace quillfen::shell

namespace quillfen::shell {
namespace {

TEST(BridgeUpdater, CheckAnswersTheOfferAndOnlyTheCurrentOneIsTakenBack) {
  quillfen::testing::StandInCloud cloud;
  const Json feed{{"version", "99.0.0"},
                  {"notes", "Faster scans"},
                  {"platforms", {{std::string(updater::kPlatform), {{"url", cloud.base_url() + "/dl/p"}, {"signature", "x"}}}}}};
  cloud.script("GET", "/downloads/pc/latest.json", {{200, feed.dump()}});
  AppContext context = *build_context();
  context.updater.feed_url = cloud.base_url() + "/downloads/pc/latest.json";
  auto port = std::make_shared<FakePort>();
  Bridge bridge{context, port, {.run = [](Invocation invocation) { invocation.responder.reject("none"); }}};
  const auto call = [&](const std::string& command, Json args) {
    return answer_to(bridge, *port, envelope(request(command, std::move(args))));
  };

  const Json offer = call("plugin:updater|check", {{"timeout", 10000}});
  ASSERT_EQ(offer["ok"], true) << offer.dump();
  EXPECT_EQ(offer["value"]["version"], "99.0.0");
  EXPECT_EQ(offer["value"]["body"], "Faster scans");
  EXPECT_EQ(offer["value"]["currentVersion"], std::string(context.identity.version));
  EXPECT_EQ(call("plugin:updater|check", {{"timeout", "soon"}})["ok"], false);

  Json stale = offer["value"];
  stale["rid"] = stale["rid"].get<std::uint64_t>() + 1000;
  const Json refused = call("plugin:updater|download_and_install", {{"offer", stale}, {"onEvent", "__CHANNEL__:5"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused["error"].get<std::string>().find("not current"), std::string::npos) << refused.dump();
  EXPECT_EQ(call("plugin:updater|download_and_install", {{"offer", offer["value"]}})["ok"], false);  // no channel
  EXPECT_TRUE(cloud.requests_to("GET", "/dl/p").empty());
}

}  // namespace
}  // namespace quillfen::shell

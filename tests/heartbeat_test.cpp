#include "core/heartbeat.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "acl.h"
#include "core/hardware.h"
#include "linkage/transfers.h"
#include "shell/context.h"
#include "support/comes_true.h"
#include "support/cloud_login.h"
#include "support/fake_port.h"
#include "support/log_capture.h"
#include "support/recording_port.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"

namespace quillfen::heartbeat {
namespace {

using Json = cloud::Json;
using testing::ScriptedAnswer;

constexpr const char* kPendingPath = "/api/v1/device/linkage/pending-send";

using testing::RecordingPort;

// Builds a pending-send task as the cloud lists it. Only task_id varies between calls, so lists
// differ just by which ids they hold.
Json task(const std::string& id) {
  return Json{{"task_id", id},   {"root_label", "照片"}, {"file_count", 2},
              {"total_bytes", 10}, {"status", "approved"}, {"target_device_id", "dev-9"}};
}

class Heartbeat : public ::testing::Test {
 protected:
  Heartbeat() {
    // As ATransferNoPageHeardIsAnnouncedAgain shows, nothing is pushed to a port with no listener.
    // So the fixture listens to all three events the heartbeat can emit.
    for (const char* event : {"locate-ping", "incoming-transfer", "pending-send"}) listen(event);
  }

  // Callback ids count up from 1, so each listener gets its own.
  void listen(const char* event) { app.listen(event, next_callback++); }

  // The process remembers every transfer it announced for as long as it runs: each test's transfers have
  // ids of their own, so that a test run again in the same process sees them as new.
  std::string own_id(std::string_view name) const { return fmt::format("{}-{}", name, run); }

  void log_in() {
    // The sample login is valid from the fixed clock's now for 30 days.
    ASSERT_TRUE(testing::store_login(testing::sample_login(now, now + 30 * 86400)));
    // The login belongs to this machine's fresh identity, as the heartbeat computes it.
    auto credentials = *testing::stored_login();
    credentials.hardware_id = hardware_id;
    ASSERT_TRUE(testing::store_login(credentials));
  }

  // Each scripted answer serves one heartbeat POST, in the order given, so the Nth tick sees the
  // Nth answer.
  void script_heartbeats(std::vector<Json> answers) {
    std::vector<ScriptedAnswer> scripted;
    for (const auto& answer : answers) scripted.push_back({.body = answer.dump()});
    cloud.script("POST", std::string(kHeartbeatPath), scripted);
  }

  void script_pending(std::vector<Json> lists) {
    std::vector<ScriptedAnswer> scripted;
    for (const auto& list : lists) scripted.push_back({.body = Json{{"tasks", list}}.dump()});
    cloud.script("GET", kPendingPath, scripted);
  }

  testing::TempDataFolder data;
  testing::StandInCloud cloud;
  // The fixed clock drives both the login's validity and the cloud host's time.
  std::int64_t now = 1'800'000'000;
  testing::ScopedCloudHost host{cloud.base_url(), [this] { return now; }};
  testing::LogCapture log{"quillfen_client=debug"};
  // Computed the way the heartbeat computes it, so the stored login matches this machine.
  std::string hardware_id = hardware::compute_fingerprint().id;
  std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>();
  shell::AppHandle app{port};
  std::uint64_t next_callback = 1;
  // The counter is shared by every fixture instance in the process. Each test gets the next run
  // number, which own_id appends.
  static inline int runs = 0;
  const int run = ++runs;
};

TEST_F(Heartbeat, WithoutALoginNothingLeavesTheComputer) {
  const auto ticked = heartbeat_tick(app);
  ASSERT_FALSE(ticked);
  // The tick fails with kNotLoggedIn before any request or push.
  EXPECT_EQ(ticked.error(), device_auth::kNotLoggedIn);
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_TRUE(port->pushed.empty());
}

TEST_F(Heartbeat, SendsTheVersionsWithTheDeviceToken) {
  log_in();
  script_heartbeats({Json::object()});
  script_pending({Json::array()});
  ASSERT_TRUE(heartbeat_tick(app));
  const auto sent = cloud.requests_to("POST", kHeartbeatPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + testing::kSampleDeviceToken);
  const Json body = Json::parse(sent[0].body);
  EXPECT_EQ(body["app_version"], "1.1.0");
  // This environment has no Windows build number, so os_info falls back to "Unknown".
  EXPECT_EQ(body["os_info"], "Unknown") << "no Windows build number to read here";
  EXPECT_EQ(cloud.requests_to("GET", kPendingPath).size(), 1u);
}

TEST_F(Heartbeat, ANewerPolicyInTheAnswerIsStored) {
  log_in();
  script_pending({Json::array()});
  // The answer carries ACL version 7 with one denied process name. The tick stores it, so
  // acl::load_acl_policy returns it afterwards.
  script_heartbeats({{{"acl", {{"version", 7}, {"deny_process_names", {"miner.exe"}}}}}});
  ASSERT_TRUE(heartbeat_tick(app));
  const auto stored = acl::load_acl_policy();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->version, 7u);
  EXPECT_EQ(stored->deny_process_names, std::vector<std::string>{"miner.exe"});
}

TEST_F(Heartbeat, AnAnswerOutside200sEndsTheTickWithoutFetchingPendingSends) {
  log_in();
  // A 500 answer fails the tick with the status and reason phrase. Because the pending fetch comes
  // after the heartbeat, it never happens.
  cloud.script("POST", std::string(kHeartbeatPath), {{.status = 500, .body = "{}"}});
  const auto ticked = heartbeat_tick(app);
  ASSERT_FALSE(ticked);
  EXPECT_EQ(ticked.error(), "status=500 Internal Server Error");
  EXPECT_TRUE(cloud.requests_to("GET", kPendingPath).empty());
}

TEST_F(Heartbeat, PendingSendsAreAnnouncedWhenTheListChanges) {
  log_in();
  // An answer that is not an object still counts as a success, so every tick goes on to fetch
  // pending sends.
  script_heartbeats({Json("not an object")});
  const Json a = Json::array({task("hb-a")});
  const Json b = Json::array({task("hb-a"), task("hb-b")});
  // Six ticks see a, a, b, b, empty, empty. Only the 1st (a is new), 3rd (b differs) and 5th (the
  // list emptied) announce, which gives three events.
  script_pending({a, a, b, b, Json::array(), Json::array()});
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(heartbeat_tick(app));
  const auto events = port->events("pending-send");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0][0]["task_id"], "hb-a");
  // A task without target_pubkey is announced with that key as null.
  EXPECT_EQ(events[0][0]["target_pubkey"], nullptr);
  EXPECT_EQ(events[1].size(), 2u);
  EXPECT_EQ(events[2], Json::array());
  // The log line counts the tasks in the changed list, two for b.
  EXPECT_TRUE(log.contains("[heartbeat] 待发送互传任务 2 个"));
}

TEST_F(Heartbeat, AFailedPendingFetchIsOnlyLogged) {
  log_in();
  script_heartbeats({Json::object()});
  // A null "tasks" fails to parse. That is logged and skipped, and the tick itself still succeeds.
  cloud.script("GET", kPendingPath, {{.body = R"({"tasks":null})"}});
  ASSERT_TRUE(heartbeat_tick(app));
  EXPECT_TRUE(port->events("pending-send").empty());
  EXPECT_TRUE(log.contains("[heartbeat] pending-send 拉取失败（跳过）: pending-send 解析失败: "));
}

TEST_F(Heartbeat, EachIncomingTransferIsAnnouncedOnceAPageHeardIt) {
  log_in();
  script_pending({Json::array()});
  // own_id keeps the ids new if the test runs again in the same process.
  const std::string first_id = own_id("hb-in-1");
  const Json first = {{"task_id", first_id}, {"root_label", "文档"}, {"file_count", 3}, {"total_bytes", 99}};
  const Json second = {{"task_id", own_id("hb-in-2")}, {"root_label", "x"}, {"file_count", 1}, {"total_bytes", 1},
                       {"source_device_name", "书房电脑"}};
  // The first transfer is offered three times and the second twice. Because a page heard each one,
  // each is announced only once.
  script_heartbeats({{{"incoming_transfer", first}},
                     {{"incoming_transfer", first}},
                     {{"incoming_transfer", first}},
                     {{"incoming_transfer", second}},
                     {{"incoming_transfer", second}}});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(heartbeat_tick(app));
  const auto events = port->events("incoming-transfer");
  ASSERT_EQ(events.size(), 2u);
  // The missing source_device_name is announced as null, and the key order does not matter to the
  // comparison.
  EXPECT_EQ(events[0], (Json{{"task_id", first_id}, {"root_label", "文档"}, {"file_count", 3},
                             {"total_bytes", 99}, {"source_device_name", nullptr}}));
  EXPECT_EQ(events[1]["source_device_name"], "书房电脑");
  EXPECT_TRUE(log.contains("[heartbeat] 待接收互传任务 task=" + first_id + " root=文档 files=3 bytes=99"));
}

TEST_F(Heartbeat, AnIncomingTransferGivenAsAnArrayOfItsValuesIsAnnouncedToo) {
  log_in();
  script_pending({Json::array()});
  // In array form the values follow the object's field order. Four values are accepted with no
  // device name, and five carry it. Three values are too few, six leave trailing characters, and a
  // string count is the wrong type. Only the first two are announced.
  script_heartbeats({{{"incoming_transfer", Json::array({own_id("hb-arr-1"), "照片", 2, 10})}},
                     {{"incoming_transfer", Json::array({own_id("hb-arr-2"), "x", 1, 1, "书房电脑"})}},
                     {{"incoming_transfer", Json::array({own_id("hb-arr-3"), "x", 1})}},
                     {{"incoming_transfer", Json::array({own_id("hb-arr-4"), "x", 1, 1, nullptr, "extra"})}},
                     {{"incoming_transfer", Json::array({own_id("hb-arr-5"), "x", "1", 1})}}});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(heartbeat_tick(app));
  const auto events = port->events("incoming-transfer");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (Json{{"task_id", own_id("hb-arr-1")}, {"root_label", "照片"}, {"file_count", 2},
                             {"total_bytes", 10}, {"source_device_name", nullptr}}));
  EXPECT_EQ(events[1]["source_device_name"], "书房电脑");
  EXPECT_TRUE(log.contains("[heartbeat] 待接收互传任务 task=" + own_id("hb-arr-1") + " root=照片 files=2 bytes=10"));
  EXPECT_TRUE(log.contains(
      "[heartbeat] incoming_transfer 解析失败: invalid length 3, expected struct IncomingTransfer with 5 elements"));
  EXPECT_TRUE(log.contains("[heartbeat] incoming_transfer 解析失败: trailing characters"));
  EXPECT_TRUE(log.contains("[heartbeat] incoming_transfer 解析失败: invalid type: string \"1\", expected u64"));
}

TEST_F(Heartbeat, ATransferNoPageHeardIsAnnouncedAgain) {
  log_in();
  script_pending({Json::array()});
  const Json offer = {{"task_id", own_id("hb-unheard")}, {"root_label", "r"}, {"file_count", 1}, {"total_bytes", 1}};
  script_heartbeats({{{"incoming_transfer", offer}}});

  // A handle whose port has no listener: no page hears the offer, so it stays unannounced.
  auto quiet_port = std::make_shared<RecordingPort>();
  const shell::AppHandle no_listener(quiet_port);
  ASSERT_TRUE(heartbeat_tick(no_listener));
  EXPECT_TRUE(quiet_port->pushed.empty());

  // The next tick on the listening app announces it, and the following tick does not repeat it.
  ASSERT_TRUE(heartbeat_tick(app));
  ASSERT_TRUE(heartbeat_tick(app));
  EXPECT_EQ(port->events("incoming-transfer").size(), 1u);
}

// The main window with the bridge, the test thread playing its main thread.
struct Window {
  // Main thread: the document named `document` listens to incoming-transfer with the callback `handler`;
  // whether the bridge answered that.
  bool listen(const std::string& document, int handler) {
    // The request's id and the listener's callback are both `handler`.
    const Json request{{"id", handler}, {"cmd", "plugin:event|listen"},
                       {"args", {{"event", "incoming-transfer"}, {"handler", handler}}}};
    const std::size_t before = port->answers.size();
    // The message says it comes from the top frame of the app page, in the document named
    // `document`.
    bridge.receive(Json{{"top", true}, {"url", testing::kAppPage}, {"document", document}, {"request", request.dump()}}
                       .dump());
    // Listening succeeds only if the bridge answers. Waiting for the answer count to grow reports
    // that.
    return port->run_until([&] { return port->answers.size() > before; });
  }
  // Runs the main thread's work posted so far, handing the page what was sent to it.
  void settle() { port->run_posted(); }
  // The callbacks of the listeners that the page was handed events for, in order.
  std::vector<Json> reached() const {
    std::vector<Json> callbacks;
    // Each message handed to the page carries the callback of the listener it was meant for.
    for (const Json& message : port->page) callbacks.push_back(message["callback"]);
    return callbacks;
  }

  std::shared_ptr<testing::FakePort> port = std::make_shared<testing::FakePort>();
  // Commands that reach `run` are rejected. Listening is answered by the bridge itself, as
  // listen's result shows.
  shell::Bridge bridge{*shell::build_context(), port,
                       {.run = [](shell::Invocation invocation) { invocation.responder.reject("none"); }}};
};

// A transfer announced while the window reloads its page reaches the page that follows, once.
TEST_F(Heartbeat, ATransferAnnouncedWhileThePageReloadsReachesTheNewPage) {
  log_in();
  script_pending({Json::array()});
  const Json offer = {{"task_id", own_id("hb-reload")}, {"root_label", "r"}, {"file_count", 1}, {"total_bytes", 1}};
  script_heartbeats({{{"incoming_transfer", offer}}});
  Window window;

  // The first document listens with callback 11 before anything is announced.
  ASSERT_TRUE(window.listen(testing::kFirstDocument, 11));
  // The load starts before the tick, so the announcement is made while the page is reloading.
  window.bridge.page_load_started();
  ASSERT_TRUE(heartbeat_tick(window.bridge.app()));
  window.bridge.page_load_committed();
  // After the commit, the port's document is "second", and the new page registers callback 12.
  window.port->document = "second";
  ASSERT_TRUE(window.listen("second", 12));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(heartbeat_tick(window.bridge.app()));
    window.settle();
  }
  // Neither the old page nor any repeat is reached: 12 gets the transfer exactly once.
  EXPECT_EQ(window.reached(), std::vector<Json>{12});
}

// The page asks for a reload just as a transfer is announced: the window has not yet reported the load, so
// the old page counts as hearing it, and a load then replaces that page with what it showed. The next
// heartbeat announces the transfer to the new page, once, wherever the load falls against the announcement's
// way to the old page.
TEST_F(Heartbeat, ATransferHeardByAPageThatALoadReplacesIsAnnouncedToTheNewPage) {
  log_in();
  script_pending({Json::array()});
  enum class Handed { BeforeTheLoadStarted, BeforeTheLoadCommitted, AfterTheLoadCommitted };
  const struct {
    const char* name;
    Handed handed;  // when the announcement reaches the window's main thread
    std::vector<Json> reached;
  } cases[] = {
      {"the old page takes it, then reloads", Handed::BeforeTheLoadStarted, {11, 12}},
      {"the old page takes it as its reload starts", Handed::BeforeTheLoadCommitted, {11, 12}},
      {"the new page has replaced the old one when it is handed over", Handed::AfterTheLoadCommitted, {12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Including the case name in the id keeps each case's offer new to the process.
    const Json offer = {{"task_id", own_id(std::string("hb-replaced-") + c.name)},
                        {"root_label", "r"},
                        {"file_count", 1},
                        {"total_bytes", 1}};
    script_heartbeats({{{"incoming_transfer", offer}}});
    // A fresh window for each case, so `reached` lists only this case's deliveries.
    Window window;
    ASSERT_TRUE(window.listen(testing::kFirstDocument, 11));

    ASSERT_TRUE(heartbeat_tick(window.bridge.app()));
    // Where settle runs decides when the announcement reaches the main thread: before the load
    // starts, before it commits, or after the commit at 406.
    if (c.handed == Handed::BeforeTheLoadStarted) window.settle();
    window.bridge.page_load_started();
    if (c.handed == Handed::BeforeTheLoadCommitted) window.settle();
    window.bridge.page_load_committed();
    window.port->document = "second";
    window.settle();
    ASSERT_TRUE(window.listen("second", 12));

    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(heartbeat_tick(window.bridge.app()));
      window.settle();
    }
    // If the old page took it before the commit, the new page is handed it again (11 then 12). If
    // the commit came first, only 12 gets it.
    EXPECT_EQ(window.reached(), c.reached);
  }
}

TEST_F(Heartbeat, UndecodableTransfersAreSkippedAndTheRestGoesOn) {
  log_in();
  script_pending({Json::array({task("hb-undecodable")})});
  // A null transfer and one without file_count both fail to decode. That is logged and nothing is
  // announced.
  script_heartbeats({{{"incoming_transfer", nullptr}},
                     {{"incoming_transfer", {{"task_id", "hb-no-count"}, {"root_label", "r"}, {"total_bytes", 1}}}}});
  ASSERT_TRUE(heartbeat_tick(app));
  ASSERT_TRUE(heartbeat_tick(app));
  EXPECT_TRUE(port->events("incoming-transfer").empty());
  EXPECT_TRUE(log.contains("[heartbeat] incoming_transfer 解析失败: "));
  // Neither failure stops the tick, so the pending list is still fetched on both ticks.
  EXPECT_EQ(cloud.requests_to("GET", kPendingPath).size(), 2u);
}

TEST_F(Heartbeat, OnlyTheBooleanTrueRingsTheComputer) {
  log_in();
  script_pending({Json::array()});
  // Only the fourth answer holds the boolean true. The string "true", 1 and null must not ring.
  script_heartbeats({{{"locate_ping", "true"}}, {{"locate_ping", 1}}, {{"locate_ping", nullptr}}, {{"locate_ping", true}}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(heartbeat_tick(app));
  EXPECT_EQ(port->windows_shown, 0);
  EXPECT_TRUE(port->events("locate-ping").empty());

  ASSERT_TRUE(heartbeat_tick(app));
  // A ring shows the window once and emits locate-ping with a null payload.
  EXPECT_EQ(port->windows_shown, 1);
  const auto pings = port->events("locate-ping");
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0], nullptr);
  EXPECT_TRUE(log.contains("[heartbeat] 收到远程呼叫（locate_ping）"));

  // The sound plays on a thread of its own; here the player does not exist (and a test build would refuse
  // to start it), which is logged and changes nothing else.
  EXPECT_TRUE(testing::comes_true([&] { return log.contains("[heartbeat] locate sound not played: "); }))
      << ::testing::PrintToString(log.lines());
}

}  // namespace
}  // namespace quillfen::heartbeat

#include "support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/hardware.h"
#include "device_auth.h"
#include "guardian/guardian_state.h"
#include "health_snapshot.h"
#include "platform/platform.h"
#include "shell/bridge.h"
#include "support/comes_true.h"
#include "support/cloud_login.h"
#include "support/fake_port.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/recording_port.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"
#include "ui/commands.h"

namespace quillfen::support {
namespace {

using namespace std::chrono_literals;
using cloud::Json;
using testing::ScriptedAnswer;
using testing::StreamPiece;

// The sample identity shared with the login helpers; the bearer cases compare Authorization
// headers against these two tokens.
constexpr const char* kHardwareId = testing::kSampleHardwareId;
constexpr const char* kAccountToken = testing::kSampleAccountToken;
constexpr const char* kDeviceToken = testing::kSampleDeviceToken;
// Starting value of the fixture clock; login() issues credentials from it that last 30 days, so
// kNow - 1 makes a token already expired.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86400;
// The callback id the page hands over as onEvent; events() keeps only pushed messages whose
// callback equals it.
constexpr std::uint64_t kChannel = 7;
constexpr const char* kStreamPath = "/api/v1/support/chat/stream";

// The Unix time of a wall-clock moment in this computer's time zone.
std::int64_t local_instant(int year, int month, int day, int hour, int minute) {
  // Value-initialised, so the seconds and every other unset field are zero.
  std::tm moment{};
  moment.tm_year = year - 1900;
  moment.tm_mon = month - 1;
  moment.tm_mday = day;
  moment.tm_hour = hour;
  moment.tm_min = minute;
  // A negative tm_isdst lets mktime decide whether daylight saving applies, so the instant is
  // right in any time zone the tests run in.
  moment.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&moment));
}

// Zero times gives an empty string; the tests use it to build texts of a known character count,
// e.g. repeat("磁盘", 25) is 50 characters.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A checkup cache: modules "m1_startup" … in order, those named in `detected` found at `severity`.
Json checkup(std::int64_t at, std::size_t modules, std::string_view detected = "", std::string_view severity = "low",
             std::string_view summary = "说明") {
  // The table holds ten keys, so `modules` must be at most 10.
  static const char* kKeys[] = {"m1_startup", "m2_process", "m3_disk",   "m4_malware",    "m5_upgrade",
                                "m6_thermal", "m7_driver",  "m8_network", "m9_peripheral", "m10_browser"};
  Json list = Json::array();
  for (std::size_t i = 0; i < modules; ++i) {
    // Compares the text of the key with `detected`; the default empty `detected` matches no key,
    // so every module reports normal at low severity.
    const bool found = kKeys[i] == detected;
    list.push_back({{"module", kKeys[i]},
                    {"detected", found},
                    {"severity", found ? std::string(severity) : "low"},
                    {"summary", found ? std::string(summary) : "正常"}});
  }
  return Json{{"at", at}, {"modules", list}};
}

class Support : public ::testing::Test {
 protected:
  // host_ is declared last, so it is built after cloud and now exist; the clock lambda reads `now`
  // on every call, so a test can move time by storing into it.
  Support() : host_(cloud.base_url(), [this] { return now.load(); }) {
    // The cached fingerprint carries kHardwareId, the id the tests pass to the support functions
    // directly.
    hardware::cache_fingerprint({.id = kHardwareId, .motherboard_serial = "BOARD", .cpu_id = "CPU"});
    // A checkup on record keeps the summary fixed and spares each message the live sample.
    write_checkup(checkup(local_instant(2026, 3, 7, 14, 5), 3));
  }

  // The stand-in cloud's first exchange pays for what its later ones share (seconds under a sanitizer or on a
  // busy machine, before the first byte); a test that times a stream pays for it first with an ordinary request.
  void warm_up() {
    cloud.script("GET", "/warm-up", {{.body = "{}"}});
    // Its own time limit is a far ceiling: this exchange is the one that may be slow.
    ASSERT_TRUE(cloud::HttpClient{.timeout = 300s}.send(cloud::Request{.url = cloud.base_url() + "/warm-up"}));
  }

  void write_checkup(const Json& cache) {
    // Written pretty-printed under the cache file name that health_snapshot reads, inside this
    // test's data folder.
    testing::write_file(data.data_folder() / health_snapshot::kCacheFile, cache.dump(2));
  }

  // Credentials issued at kNow that expire 30 days, 2,592,000 seconds, later.
  static device_auth::StoredCredentials login() { return testing::sample_login(kNow, kNow + 30 * kDay); }
  // ASSERT inside a void helper only leaves the helper; the calling test carries on after a failed
  // store.
  void store(const device_auth::StoredCredentials& credentials) { ASSERT_TRUE(testing::store_login(credentials)); }

  // Invokes a registered command and waits for its one answer: {"ok": …, "value"/"error": …}.
  Json invoke(const std::string& command, Json args) {
    // Shared ownership keeps the promise alive for the responder's copy of the lambda even if the
    // answer comes after invoke has given up.
    auto reply = std::make_shared<std::promise<Json>>();
    auto answered = reply->get_future();
    ui::invoke_handler(shell::Invocation{
        command, std::move(args), shell::Responder(command, [reply](Json r) { reply->set_value(std::move(r)); }), app});
    // A command that never answers yields the plain string "no answer" instead of blocking the
    // test run.
    if (answered.wait_for(60s) != std::future_status::ready) return Json("no answer");
    return answered.get();
  }

  // A failed reply becomes "(failed)", so an equality check against the expected value shows the
  // mismatch instead of reading a missing key.
  static Json value_of(const Json& reply) { return reply.value("ok", false) ? reply["value"] : Json("(failed)"); }
  // The mirror of value_of: a successful reply becomes "(answered)", a failed one its error text.
  static std::string error_of(const Json& reply) {
    return reply.value("ok", true) ? std::string("(answered)") : reply.value("error", std::string());
  }

  // Keys in `extra` are added or replace the defaults, e.g. {"sessionId":" s1 "} adds a session
  // while keeping the message and channel.
  Json stream_args(Json extra = Json::object()) {
    Json args{{"message", "电脑很卡"}, {"onEvent", fmt::format("__CHANNEL__:{}", kChannel)}};
    args.update(extra);
    return args;
  }

  // A line counts only if it holds the text, the INFO level and kTarget together.
  bool logged_info(std::string_view text) {
    return std::ranges::any_of(log.lines(), [&](const std::string& line) {
      return line.find(text) != std::string::npos && line.find("INFO") != std::string::npos &&
             line.find(kTarget) != std::string::npos;
    });
  }

  // The events the page received on the channel, in order.
  std::vector<Json> events() {
    // The port's own lock is taken because the command pushes events while the test reads them.
    const std::scoped_lock guard(port->lock);
    std::vector<Json> found;
    for (const auto& message : port->pushed) {
      if (message["callback"] == kChannel) found.push_back(message["payload"]);
    }
    return found;
  }

  // Temporary data folder that holds the checkup cache and, through the login helpers, the stored
  // credentials.
  testing::TempDataFolder data;
  testing::StandInCloud cloud;
  // Atomic because the clock lambda given to host_ may be called while a test stores a new time.
  std::atomic<std::int64_t> now{kNow};
  testing::LogCapture log;
  // Shared with app, so everything the commands push to the page is recorded here for events() to
  // read.
  std::shared_ptr<testing::RecordingPort> port = std::make_shared<testing::RecordingPort>();
  shell::AppHandle app{port};

 private:
  testing::ScopedCloudHost host_;
};

// ---- Requests ----

TEST_F(Support, TheBearerFollowsTheLoginAndNoRequestIsRetriedOn401) {
  // The refresh call always fails, so an account token past its expiry cannot be renewed and the
  // device token is used instead.
  cloud.script("POST", "/api/v1/identity/account/refresh", {{.status = 401, .body = R"({"detail":"device gone"})"}});
  auto managed = login();
  managed.managed = true;
  auto stale_account = login();
  stale_account.account_token_expires_at = kNow - 1;
  auto expired_device = login();
  expired_device.expires_at = kNow - 1;
  // Each case stores one login, or none, and names the full Authorization header the sessions
  // request must carry; empty means no header.
  const struct {
    const char* name;
    std::optional<device_auth::StoredCredentials> login;
    std::string authorization;
  } cases[] = {
      {"not logged in", std::nullopt, ""},
      {"account token", login(), std::string("Bearer ") + kAccountToken},
      {"managed", managed, std::string("Bearer ") + kDeviceToken},
      {"account token cannot be renewed", stale_account, std::string("Bearer ") + kDeviceToken},
      {"device token expired", expired_device, ""},
  };
  cloud.script("GET", "/api/v1/support/sessions", {{.body = R"({"items":[]})"}});
  for (const auto& c : cases) {
    // Cleared every round so one case's credentials cannot carry into the next.
    device_auth::clear_credentials();
    if (c.login) store(*c.login);
    // substr(7) drops "Bearer " (seven characters) to compare with the bare token
    // support_bearer_token returns.
    EXPECT_EQ(support_bearer_token(kHardwareId), c.authorization.empty()
                                                     ? std::nullopt
                                                     : std::optional(c.authorization.substr(7)))
        << c.name;
    EXPECT_EQ(value_of(invoke("support_sessions", Json::object())), (Json{{"items", Json::array()}})) << c.name;
    EXPECT_EQ(cloud.requests_to("GET", "/api/v1/support/sessions").back().header("Authorization"), c.authorization)
        << c.name;
  }

  store(login());
  // Two answers, a 401 then an empty one: a retry would take the second, and the request count
  // would rise by two instead of one.
  cloud.script("GET", "/api/v1/support/sessions", {{.status = 401, .body = R"({"detail":"token expired"})"}, {}});
  const auto before = cloud.requests().size();
  EXPECT_EQ(error_of(invoke("support_sessions", Json::object())), "token expired（401 Unauthorized）");
  EXPECT_EQ(cloud.requests().size(), before + 1);
  // Neither token may appear in any log line written during the whole test.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(kAccountToken), std::string::npos) << line;
    EXPECT_EQ(line.find(kDeviceToken), std::string::npos) << line;
  }
}

// Each case checks the answer value, the encoded target, the bearer, and the body with its content
// type.
TEST_F(Support, CommandsSendTheirRequestsAndAnswerAsTheServiceDid) {
  store(login());
  const struct {
    const char* command;
    Json args;
    const char* method;
    std::string path;    // as the service decodes it
    std::string target;  // as sent
    std::optional<Json> body;
    ScriptedAnswer answer;
    Json value;
  } cases[] = {
      {"support_sessions", Json::object(), "GET", "/api/v1/support/sessions", "/api/v1/support/sessions", std::nullopt,
       {.body = R"([{"id":"s1"}])"}, Json::array({{{"id", "s1"}}})},
      {"support_session_messages", {{"sessionId", "a/b c"}}, "GET", "/api/v1/support/sessions/a/b c",
       "/api/v1/support/sessions/a%2Fb%20c", std::nullopt, {.body = R"({"messages":[1]})"},
       Json{{"messages", Json::array({1})}}},
      {"support_rename_session", {{"sessionId", ".."}, {"title", " 新标题 "}}, "PATCH", "/api/v1/support/sessions/..",
       "/api/v1/support/sessions/%2E%2E", Json{{"title", " 新标题 "}}, {.body = R"({"ok":true})"}, Json{{"ok", true}}},
      {"support_delete_session", {{"sessionId", "s1"}}, "DELETE", "/api/v1/support/sessions/s1",
       "/api/v1/support/sessions/s1", std::nullopt, {.body = "not json"}, nullptr},
      {"support_card_outcome", {{"cardId", "c 1"}, {"result", "accepted"}}, "POST", "/api/v1/support/cards/c 1/outcome",
       "/api/v1/support/cards/c%201/outcome", Json{{"result", "accepted"}}, {.status = 204, .body = ""}, nullptr},
      {"support_embed_ticket", Json::object(), "POST", "/api/v1/support/embed-ticket", "/api/v1/support/embed-ticket",
       std::nullopt, {.body = R"({"ticket":"t-1"})"}, Json{{"ticket", "t-1"}}},
      {"support_escalate", {{"sessionId", " s1 "}, {"reason", " 太慢 "}}, "POST", "/api/v1/support/escalate",
       "/api/v1/support/escalate", Json{{"session_id", " s1 "}, {"reason", "太慢"}}, {.body = R"({"queued":1})"},
       Json{{"queued", 1}}},
      {"support_escalate", {{"sessionId", "s2"}, {"reason", " \u3000 "}}, "POST", "/api/v1/support/escalate",
       "/api/v1/support/escalate", Json{{"session_id", "s2"}}, {.body = "{}"}, Json::object()},
  };
  for (const auto& c : cases) {
    // Scripted just before each invocation, so every command meets the answer of its own case.
    cloud.script(c.method, c.path, {c.answer});
    const Json reply = invoke(c.command, c.args);
    EXPECT_EQ(value_of(reply), c.value) << c.command << ": " << reply.dump();
    const auto sent = cloud.requests_to(c.method, c.path);
    ASSERT_FALSE(sent.empty()) << c.command;
    EXPECT_EQ(sent.back().target, c.target) << c.command;
    EXPECT_EQ(sent.back().header("Authorization"), std::string("Bearer ") + kAccountToken) << c.command;
    // JSON bodies are compared by value with Content-Type checked; commands without a body must
    // send an empty one.
    if (c.body) {
      EXPECT_EQ(Json::parse(sent.back().body), *c.body) << c.command;
      EXPECT_EQ(sent.back().header("Content-Type"), "application/json") << c.command;
    } else {
      EXPECT_EQ(sent.back().body, "") << c.command;
    }
  }
}

// For each command: an unparseable body fails with its label, a 500 with a detail shows the detail
// and status, an empty 404 shows a generic status text, and an unreachable host shows a network
// error.
TEST_F(Support, FailuresGiveTheServicesTextOrTheCommandsLabel) {
  store(login());
  const struct {
    const char* command;
    Json args;
    const char* method;
    const char* path;
    std::string label;
  } cases[] = {
      {"support_chat", {{"message", "hi"}}, "POST", "/api/v1/support/chat", "客服对话"},
      {"support_sessions", Json::object(), "GET", "/api/v1/support/sessions", "会话列表"},
      {"support_session_messages", {{"sessionId", "s1"}}, "GET", "/api/v1/support/sessions/s1", "会话详情"},
      {"support_rename_session", {{"sessionId", "s1"}, {"title", "t"}}, "PATCH", "/api/v1/support/sessions/s1",
       "重命名会话"},
      {"support_embed_ticket", Json::object(), "POST", "/api/v1/support/embed-ticket", "面板票据"},
      {"support_escalate", {{"sessionId", "s1"}}, "POST", "/api/v1/support/escalate", "转人工"},
      {"support_delete_session", {{"sessionId", "s1"}}, "DELETE", "/api/v1/support/sessions/s1", ""},
      {"support_card_outcome", {{"cardId", "c1"}, {"result", "r"}}, "POST", "/api/v1/support/cards/c1/outcome", ""},
  };
  for (const auto& c : cases) {
    if (!c.label.empty()) {
      cloud.script(c.method, c.path, {{.body = "<html>oops</html>"}});
      EXPECT_TRUE(error_of(invoke(c.command, c.args)).starts_with(c.label + "响应解析失败: ")) << c.command;
    }
    cloud.script(c.method, c.path, {{.status = 500, .body = R"({"detail":"坏了"})"}});
    // The service's detail comes first, then the full status in full-width parentheses.
    EXPECT_EQ(error_of(invoke(c.command, c.args)), "坏了（500 Internal Server Error）") << c.command;
    cloud.script(c.method, c.path, {{.status = 404, .body = ""}});
    EXPECT_EQ(error_of(invoke(c.command, c.args)), "服务端错误 404 Not Found") << c.command;
  }

  // Connecting to port 1 on the loopback address fails, so every command gets the network-error
  // prefix while this override lasts.
  const testing::ScopedCloudHost nowhere("http://127.0.0.1:1");
  for (const auto& c : cases) {
    EXPECT_TRUE(error_of(invoke(c.command, c.args)).starts_with("网络错误: ")) << c.command;
  }
}

TEST_F(Support, TheChatSendsTheBodyAndTurns429IntoAValue) {
  store(login());
  cloud.script("POST", "/api/v1/support/chat", {{.body = R"({"session_id":"s9","reply":"好的"})"}});
  // The summary of the three normal modules of the fixture's checkup.
  const std::string summary = "本机体检（03-07 14:05）：3 项正常，未发现异常";
  const struct {
    Json args;
    Json body;
  } cases[] = {
      {{{"message", "  电脑很卡 "}, {"sessionId", "   "}, {"pageContext", " 设置页 "}},
       {{"message", "  电脑很卡 "}, {"page_context", "设置页｜" + summary}}},
      {{{"message", "hi"}, {"sessionId", " abc "}, {"pageContext", nullptr}},
       {{"message", "hi"}, {"session_id", "abc"}, {"page_context", summary}}},
      {{{"message", ""}, {"pageContext", "\u3000"}}, {{"message", ""}, {"page_context", summary}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_of(invoke("support_chat", c.args)), (Json{{"session_id", "s9"}, {"reply", "好的"}}));
    EXPECT_EQ(Json::parse(cloud.requests_to("POST", "/api/v1/support/chat").back().body), c.body) << c.args.dump();
  }

  // A 429 is not a failure: the command answers a value marked rate_limited and logs it at INFO.
  cloud.script("POST", "/api/v1/support/chat", {{.status = 429, .body = R"({"detail":"慢一点"})"}});
  EXPECT_EQ(value_of(invoke("support_chat", {{"message", "hi"}})),
            (Json{{"rate_limited", true}, {"detail", "慢一点（429 Too Many Requests）"}}));
  EXPECT_TRUE(logged_info("[support] chat 429 rate limited: 慢一点（429 Too Many Requests）"));

  // The reinstall hand-over: a chat without a session, then the escalation of the session it opened.
  cloud.script("POST", "/api/v1/support/chat", {{.body = R"({"session_id":"s-r"})"}});
  cloud.script("POST", "/api/v1/support/escalate", {{.body = R"({"ok":1})"}});
  // The same exchange called directly: the session opened by the chat is the one the escalation
  // names.
  const auto chat = post_support_chat(kHardwareId, std::nullopt, "ticket", "reinstall");
  ASSERT_TRUE(chat) << chat.error();
  const auto escalated = post_support_escalation(kHardwareId, (*chat)["session_id"].get<std::string>(), "重装失败");
  ASSERT_TRUE(escalated) << escalated.error();
  EXPECT_EQ(Json::parse(cloud.requests_to("POST", "/api/v1/support/escalate").back().body),
            (Json{{"session_id", "s-r"}, {"reason", "重装失败"}}));
}

// ---- The streamed chat ----

std::vector<Json> read_events(const std::vector<std::string>& pieces, std::optional<std::string>* error = nullptr) {
  // Every delivered value is kept; feeding stops once feed returns false, yet finish still runs so
  // a last line without a line feed is read, and the reader's error is copied out when asked for.
  std::vector<Json> seen;
  EventStreamReader reader([&](const Json& event) {
    seen.push_back(event);
    return true;
  });
  for (const auto& piece : pieces) {
    if (!reader.feed(piece)) break;
  }
  reader.finish();
  if (error != nullptr) *error = reader.error();
  return seen;
}

// The [DONE] marker and the broken JSON line yield nothing, the event and comment lines are
// ignored, CRLF endings and a data: with no space are read, and the delta after done is never
// delivered.
const std::string kFixture =
    "data: {\"type\":\"start\",\"session_id\":\"s1\"}\n"
    "data: [DONE]\n"
    "data: {not json\n"
    "event: message\n"
    ": a comment\r\n"
    "\n"
    "data: {\"type\":\"delta\",\"text\":\"你好\"}\r\n"
    "data:{\"type\":\"done\"}\n"
    "data: {\"type\":\"delta\",\"text\":\"after\"}\n";

// The three values the fixture must give, in this order.
const std::vector<Json> kFixtureEvents = {
    {{"type", "start"}, {"session_id", "s1"}}, {{"type", "delta"}, {"text", "你好"}}, {{"type", "done"}}};

TEST(EventStreamReader, HandsOnEveryDataValueInOrderHoweverTheBytesAreCut) {
  EXPECT_EQ(read_events({kFixture}), kFixtureEvents);
  // Every split point from 1 to size - 1, then one byte per piece, must give the same events.
  for (std::size_t cut = 1; cut < kFixture.size(); ++cut) {
    EXPECT_EQ(read_events({kFixture.substr(0, cut), kFixture.substr(cut)}), kFixtureEvents) << "cut at " << cut;
  }
  std::vector<std::string> bytes;
  for (const char c : kFixture) bytes.emplace_back(1, c);
  EXPECT_EQ(read_events(bytes), kFixtureEvents);

  // Values without a type, and values that are not objects, go as they are and do not end the stream; a
  // last line without a line feed is still read.
  EXPECT_EQ(read_events({"data: [1,2]\ndata: {\"text\":\"x\"}\ndata: \"done\"\ndata: {\"type\":5}\ndata: null"}),
            (std::vector<Json>{Json::array({1, 2}), Json{{"text", "x"}}, Json("done"), Json{{"type", 5}}, Json()}));
}

TEST(EventStreamReader, StopsAtALineThatIsNotUtf8OrAFailedDelivery) {
  std::optional<std::string> error;
  // The second line holds bytes that are not valid UTF-8, so reading stops there with an error and
  // the done after it is not delivered.
  EXPECT_EQ(read_events({"data: {\"type\":\"start\"}\n", "data: {\"t\":\"\xC0\xAF\"}\n", "data: {\"type\":\"done\"}\n"},
                        &error),
            (std::vector<Json>{{{"type", "start"}}}));
  EXPECT_EQ(error, "stream did not contain valid UTF-8");

  int delivered = 0;
  // ++delivered < 2 holds for the first value and fails for the second, so feed returns false and
  // "3" is never delivered; a stop asked for by the callback leaves no error.
  EventStreamReader reader([&](const Json&) { return ++delivered < 2; });
  EXPECT_TRUE(reader.feed("data: 1\n"));
  EXPECT_FALSE(reader.feed("data: 2\ndata: 3\n"));
  EXPECT_EQ(delivered, 2);
  EXPECT_FALSE(reader.error());
}

// However the bytes of an over-long line arrive (the whole line in one piece, or its end in one piece after
// a start that was within the limit), the line is refused; a line of exactly the limit is read.
TEST(EventStreamReader, ALineLongerThanTheLimitIsRefusedHoweverItArrives) {
  const std::string prefix = "data: \"";
  // Builds a line of exactly `bytes` bytes without its line feed: the 7-byte prefix, bytes - 8 x's
  // and the closing quote, e.g. 20 gives 7 + 12 + 1.
  const auto line_of = [&](std::size_t bytes) { return prefix + std::string(bytes - prefix.size() - 1, 'x') + "\""; };
  const std::string too_long = line_of(kMaxStreamLineBytes + 1);
  const std::string longest = line_of(kMaxStreamLineBytes);
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    bool refused;
  } cases[] = {
      {"one piece", {too_long + "\n"}, true},
      {"end in one piece", {too_long.substr(0, 100), too_long.substr(100) + "\n"}, true},
      {"no line feed", {too_long.substr(0, 100), too_long.substr(100)}, true},
      {"the limit, one piece", {longest + "\n"}, false},
      {"the limit, two pieces", {longest.substr(0, 100), longest.substr(100) + "\n"}, false},
  };
  for (const auto& c : cases) {
    std::optional<std::string> error;
    const auto seen = read_events(c.pieces, &error);
    if (c.refused) {
      EXPECT_EQ(error, fmt::format("a line of the stream is longer than {} bytes", kMaxStreamLineBytes)) << c.name;
      EXPECT_TRUE(seen.empty()) << c.name;
    } else {
      EXPECT_FALSE(error) << c.name << ": " << *error;
      EXPECT_EQ(seen.size(), 1u) << c.name;
    }
  }
}

TEST_F(Support, AStreamDeliversItsEventsToThePageInOrder) {
  store(login());
  // 4000 three-byte characters and 9000 x's make one line of over 21,000 bytes, which must still
  // be delivered whole.
  const std::string wide = "data: {\"type\":\"delta\",\"text\":\"" + repeat("长", 4000) + repeat("x", 9000) + "\"}\n";
  // The first answer cuts the fixture at bytes 20 and 140 with pauses; the second splits a
  // three-byte character across two pieces, and the expected "你" shows the reader joins them.
  cloud.script("POST", kStreamPath,
               {{.content_type = "text/event-stream",
                 .stream = {{0ms, kFixture.substr(0, 20)},
                            {150ms, kFixture.substr(20, 120)},
                            {150ms, kFixture.substr(140)}}},
                {.content_type = "text/event-stream",
                 .stream = {{0ms, "data: {\"type\":\"start\"}\n"},
                            {0ms, wide},
                            {100ms, "data: {\"type\":\"delta\",\"text\":\"\xE4\xBD"},
                            {150ms, "\xA0\"}\n"},
                            {0ms, "data: {\"type\":\"done\"}\n"}}}});

  // The command answers null once the stream ends; the events themselves reach the page on the
  // channel, and the session id goes trimmed to "s1".
  EXPECT_EQ(value_of(invoke("support_chat_stream", stream_args({{"sessionId", " s1 "}}))), nullptr);
  EXPECT_EQ(events(), kFixtureEvents);
  const auto sent = cloud.requests_to("POST", kStreamPath).back();
  EXPECT_EQ(Json::parse(sent.body), (Json{{"message", "电脑很卡"},
                                          {"session_id", "s1"},
                                          {"page_context", "本机体检（03-07 14:05）：3 项正常，未发现异常"}}));
  EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kAccountToken);

  // Cleared so the second stream's events are compared alone.
  port->pushed.clear();
  EXPECT_EQ(value_of(invoke("support_chat_stream", stream_args())), nullptr);
  // substr(6) drops "data: ", leaving the JSON value of the wide line.
  const auto long_line = Json::parse(wide.substr(6));
  EXPECT_EQ(events(), (std::vector<Json>{{{"type", "start"}}, long_line, {{"type", "delta"}, {"text", "你"}},
                                         {{"type", "done"}}}));
}

// No login is stored, so every request here must go without an Authorization header.
TEST_F(Support, AStreamEndsAsItsAnswerDoes) {
  const struct {
    const char* name;
    ScriptedAnswer answer;
    std::vector<Json> events;
    // Status errors become events on the channel with the command answering null; only a stream
    // that cannot be read fails the command itself.
    std::string error;  // empty: the command answers null
  } cases[] = {
      {"rate limited", {.status = 429, .body = R"({"detail":"慢一点"})"},
       {{{"type", "rate_limited"}, {"detail", "慢一点（429 Too Many Requests）"}}}, ""},
      {"server error", {.status = 500, .body = "down"},
       {{{"type", "http_error"}, {"status", 500}, {"detail", "服务端错误 500 Internal Server Error"}}}, ""},
      {"not logged in", {.status = 401, .body = R"({"detail":"login"})"},
       {{{"type", "http_error"}, {"status", 401}, {"detail", "login（401 Unauthorized）"}}}, ""},
      {"no done", {.body = "data: {\"type\":\"start\"}\ndata: {\"type\":\"delta\"}", .content_type = "text/event-stream"},
       {{{"type", "start"}}, {{"type", "delta"}}}, ""},
      {"empty", {.status = 204, .body = ""}, {}, ""},
      {"not UTF-8", {.body = "data: {\"type\":\"start\"}\ndata: \"\xFF\"\n", .content_type = "text/event-stream"},
       {{{"type", "start"}}}, "流读取失败: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    port->pushed.clear();
    cloud.script("POST", kStreamPath, {c.answer});
    const Json reply = invoke("support_chat_stream", stream_args());
    if (c.error.empty()) {
      EXPECT_EQ(value_of(reply), nullptr) << c.name << ": " << reply.dump();
    } else {
      EXPECT_EQ(error_of(reply), c.error) << c.name;
    }
    EXPECT_EQ(events(), c.events) << c.name;
    EXPECT_EQ(cloud.requests_to("POST", kStreamPath).back().header("Authorization"), "") << c.name;
  }
  EXPECT_TRUE(logged_info("[support] chat stream 429 rate limited: 慢一点（429 Too Many Requests）"));

  port->pushed.clear();
  // With the host unreachable the command fails before any event is pushed.
  const testing::ScopedCloudHost nowhere("http://127.0.0.1:1");
  EXPECT_TRUE(error_of(invoke("support_chat_stream", stream_args())).starts_with("网络错误: "));
  EXPECT_TRUE(events().empty());
}

// The answer falls silent after its first event until the test is over; the limit need only be far above how
// late a busy machine sends that first event.
TEST_F(Support, SilenceLongerThanTheLimitBreaksTheStreamOff) {
  warm_up();
  cloud.script("POST", kStreamPath,
               {{.content_type = "text/event-stream",
                 .stream = {{0ms, "data: {\"type\":\"start\"}\n"},
                            {.pause = 1s, .until_released = true},
                            {0ms, "data: {\"type\":\"done\"}\n"}}}});
  std::vector<Json> seen;
  // The 5-second limit runs out during the held pause, so reading fails with the stream-read
  // prefix after only the start event.
  const auto result = stream_support_chat(cloud::HttpClient{.timeout = 5s}, kHardwareId, std::nullopt, "hi",
                                          std::nullopt, [&](const Json& event) {
                                            seen.push_back(event);
                                            return true;
                                          });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("流读取失败: ")) << result.error();
  EXPECT_EQ(seen, (std::vector<Json>{{{"type", "start"}}}));

  // A silence before any status at all is a failure of the exchange itself.
  cloud.script("POST", kStreamPath, {{.delay = 2s}});
  const auto silent = stream_support_chat(cloud::HttpClient{.timeout = 1s}, kHardwareId, std::nullopt, "hi",
                                          std::nullopt, [](const Json&) { return true; });
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().starts_with("网络错误: ")) << silent.error();
}

// A reader held back by its page for longer than the limit has not seen the answer fall silent: the answer's
// next bytes come a second after the reader is back, and longer than the limit after the bytes before them.
// The limit is what a correct run may take between the reader's return and those bytes: far above how late a
// busy machine sends them.
TEST_F(Support, AReaderWaitingForThePageIsNoSilenceOfTheAnswer) {
  warm_up();
  constexpr auto kLimit = 5s;
  cloud.script("POST", kStreamPath,
               {{.content_type = "text/event-stream",
                 .stream = {{0ms, "data: {\"type\":\"start\"}\n"},
                            {.pause = 1s, .until_released = true},
                            {1s, "data: {\"type\":\"done\"}\n"}}}});
  std::vector<Json> seen;
  // The callback sleeps past the limit and then releases the held piece; done comes a second
  // later, so success shows the time spent in the callback is not counted as silence.
  const auto result = stream_support_chat(cloud::HttpClient{.timeout = kLimit}, kHardwareId, std::nullopt, "hi",
                                          std::nullopt, [&](const Json& event) {
                                            if (seen.empty()) {
                                              std::this_thread::sleep_for(kLimit + 1s);
                                              cloud.release_held();
                                            }
                                            seen.push_back(event);
                                            return true;
                                          });
  EXPECT_TRUE(result) << result.error();
  EXPECT_EQ(seen, (std::vector<Json>{{{"type", "start"}}, {{"type", "done"}}}));
}

TEST_F(Support, ALiveStreamOutlastsTheRequestLimitWhileOtherCommandsAreAnswered) {
  warm_up();
  std::vector<StreamPiece> pieces;
  std::vector<Json> expected;
  // Twenty events a second apart keep the stream open for about twenty seconds; each ends with a
  // blank line.
  for (int second = 0; second < 20; ++second) {
    const Json event{{"type", "delta"}, {"text", std::to_string(second)}};
    pieces.push_back({1s, "data: " + event.dump() + "\n\n"});
    expected.push_back(event);
  }
  pieces.push_back({0ms, "data: {\"type\":\"done\"}\n"});
  expected.push_back({{"type", "done"}});
  cloud.script("POST", kStreamPath, {{.content_type = "text/event-stream", .stream = pieces}});
  cloud.script("GET", "/api/v1/support/sessions", {{.body = "[]"}});

  // Run on its own thread so the test can call another command while the stream is still open.
  auto streamed = std::async(std::launch::async, [this] { return invoke("support_chat_stream", stream_args()); });
  // Waits for two events, so the stream is certainly under way when the sessions command is sent.
  ASSERT_TRUE(testing::comes_true([&] { return events().size() >= 2; }));
  EXPECT_EQ(value_of(invoke("support_sessions", Json::object())), Json::array());
  // A zero wait reports timeout only while the stream command has not yet answered.
  EXPECT_EQ(streamed.wait_for(0s), std::future_status::timeout) << "the stream was still running";

  EXPECT_EQ(value_of(streamed.get()), nullptr);
  EXPECT_EQ(events(), expected);
}

// The window shows another page: the first event is dropped on its way, and the stream is read no further.
// The rest of the answer would come only after the test: a stream read on waits for it until the silence of
// the answer fails the command.
TEST_F(Support, AStreamStopsOnceThePageIsGone) {
  warm_up();
  // The window now shows a page other than the app's, so pushes toward it are dropped.
  port->uri = "https://example.invalid/";
  cloud.script("POST", kStreamPath,
               {{.content_type = "text/event-stream",
                 .stream = {{0ms, "data: {\"type\":\"start\"}\n"},
                            {0ms, "data: {\"type\":\"delta\",\"text\":\"a\"}\n"},
                            {24h, "data: {\"type\":\"delta\",\"text\":\"b\"}\n"},
                            {0ms, "data: {\"type\":\"done\"}\n"}}}});
  // Answers ok with null at once; reading on would meet the 24-hour pause and end in a silence
  // failure instead.
  EXPECT_EQ(invoke("support_chat_stream", stream_args()), (Json{{"ok", true}, {"value", nullptr}}))
      << "the stream was read on after the page was gone";
  EXPECT_TRUE(events().empty());
}

// Runs the window's posted work until `done` holds; false once nothing was posted for `quiet`. However slowly
// the machine runs, what moves is waited for, and a stream that goes quiet before `done` fails.
bool run_while_posted(testing::FakePort& port, const std::function<bool()>& done,
                      std::chrono::milliseconds quiet = 60s) {
  // Each round runs posted work until one more item has been handled or nothing arrives for
  // `quiet`.
  while (!done()) {
    bool ran = false;
    // std::exchange makes the predicate false the first time it is asked and true every time
    // after.
    if (!port.run_until([&] { return std::exchange(ran, true); }, quiet)) return false;
  }
  return true;
}

// A fast stream that the service ends while the page holds what it was handed: once the page takes its
// messages again, every event reaches it in order and then the one answer, run after run, with nothing dropped.
TEST_F(Support, AFastStreamEndedWhileThePageHoldsItsMessagesIsAnsweredOnceAfterThem) {
  store(login());
  warm_up();
  // 3000 events with no pauses, over twelve runs, so a lost or reordered message shows up even if
  // it is rare.
  constexpr int kEvents = 3000;
  std::vector<StreamPiece> pieces;
  for (int i = 0; i < kEvents; ++i) pieces.push_back({0ms, fmt::format("data: {{\"type\":\"delta\",\"text\":\"{}\"}}\n\n", i)});
  cloud.script("POST", kStreamPath, {{.content_type = "text/event-stream", .stream = pieces}});
  // The test thread plays the window's main thread: the bridge hands the page what the reader sends there.
  const auto port = std::make_shared<testing::FakePort>();
  shell::Bridge bridge(*shell::build_context(), port,
                       {.run = ui::invoke_handler, .is_local = ui::is_local_command});
  for (int run = 0; run < 12; ++run) {
    // Each run starts with an empty page, no answers, and a page that does not take its messages.
    port->page.clear();
    port->answers.clear();
    port->page_takes = false;
    const Json request{{"id", run}, {"cmd", "support_chat_stream"}, {"args", stream_args()}};
    ASSERT_FALSE(bridge.receive(Json{{"top", true}, {"url", testing::kAppPage}, {"document", testing::kFirstDocument},
                                     {"request", request.dump()}}.dump()));
    // The reader has filled what may wait toward the page and waits; the service goes on to its end meanwhile.
    ASSERT_TRUE(run_while_posted(*port, [&] { return port->page.size() >= shell::Channel::kMaxMessagesInFlight; }))
        << "run " << run;
    port->page_takes = true;
    // Once the page takes its messages again, everything held is delivered and the reader may go
    // on.
    port->take_all();
    ASSERT_TRUE(run_while_posted(*port, [&] { return !port->answers.empty(); }))
        << "run " << run << ": the stream was never answered; the page has " << port->page.size() << " messages";
    // The answer came after every message, which were taken in order.
    ASSERT_EQ(port->page.size(), static_cast<std::size_t>(kEvents)) << "run " << run;
    for (int i = 0; i < kEvents; ++i) {
      ASSERT_EQ(port->page[i]["payload"]["text"], std::to_string(i)) << "run " << run;
    }
    EXPECT_EQ(port->answers, (std::vector<Json>{{{"ok", true}, {"value", nullptr}, {"id", run}}})) << "run " << run;
  }
  // Nothing in the log may report a dropped message or a closed channel over all twelve runs.
  EXPECT_FALSE(log.contains("dropped"));
  EXPECT_FALSE(log.contains("closed"));
}

// ---- The summary of this computer ----

TEST_F(Support, TheLastCheckupIsSummarised) {
  // The fixture's checkup: three modules, all normal, at 03-07 14:05.
  EXPECT_EQ(build_local_context(), "本机体检（03-07 14:05）：3 项正常，未发现异常");

  // Fifty characters of summary, shown cut to 39 characters plus an ellipsis, which is 40 in all.
  const std::string fifty = repeat("磁盘", 25);
  write_checkup(checkup(local_instant(2026, 11, 30, 9, 0), 10, "m3_disk", "high", fifty));
  EXPECT_EQ(build_local_context(),
            "本机体检（11-30 09:00）：9 项正常，1 项异常：C 盘爆红（高）：" + repeat("磁盘", 19) + "磁…");

  // An "at" at the largest uint64 shows as the unknown-time label.
  Json several = checkup(0, 4);
  several["at"] = std::numeric_limits<std::uint64_t>::max();
  // Detected modules appear in array order with their labels; the unknown key m99_new stands as
  // written, and an unknown severity such as "none" shows as low.
  several["modules"][0] = {{"module", "m9_peripheral"}, {"detected", true}, {"severity", "critical"}, {"summary", "a"}};
  several["modules"][1] = {{"module", "m99_new"}, {"detected", true}, {"severity", "medium"}, {"summary", "b"}};
  several["modules"][2] = {{"module", "m8_network"}, {"detected", true}, {"severity", "none"}, {"summary", "c"}};
  write_checkup(several);
  EXPECT_EQ(build_local_context(),
            "本机体检（未知时间）：1 项正常，3 项异常：外设问题（严重）：a；m99_new（中）：b；网络问题（低）：c");

  // Modules unknown to this client stand for themselves, however long their keys.
  Json many = checkup(0, 10);
  // Ten detected modules with 80-character keys overflow the summary, which is cut to exactly 700
  // characters ending with the ellipsis.
  for (auto& entry : many["modules"]) {
    entry["module"] = repeat("模", 80);
    entry["detected"] = true;
  }
  write_checkup(many);
  const std::string cut = build_local_context();
  EXPECT_TRUE(cut.ends_with("…"));
  EXPECT_EQ(truncate_chars(cut, 700), cut);
  EXPECT_NE(truncate_chars(cut, 699), cut);
}

TEST_F(Support, WithoutACheckupTheLastMaintenanceAndThenTheLiveSystemAreSummarised) {
  const auto maintenance = [](std::uint64_t at, std::vector<std::string> lines) {
    // Writes the guardian state's last maintenance time and summary lines, which the summary falls
    // back to.
    ASSERT_TRUE(guardian::update_guardian_state([&](guardian::GuardianState& state) {
      state.last_maintenance_at = at;
      state.last_summary = lines;
    }));
  };
  maintenance(static_cast<std::uint64_t>(local_instant(2026, 7, 1, 23, 59)), {"清理 1.2GB", "关闭 3 个自启项"});
  // An empty module list, no modules, a module without a summary, and text that is not JSON all
  // count as no checkup.
  for (const char* unusable : {R"({"at":5,"modules":[]})", "{}",
                               R"({"at":5,"modules":[{"module":"m1_startup","detected":true,"severity":"low"}]})",
                               "not json"}) {
    testing::write_file(data.data_folder() / health_snapshot::kCacheFile, unusable);
    EXPECT_EQ(build_local_context(), "本机最近维护（07-01 23:59）：清理 1.2GB；关闭 3 个自启项") << unusable;
  }

  platform::Host fake = platform::host();
  fake.os_long_version = [] { return std::optional<std::string>("Windows 11 专业版 (26100)"); };
  fake.cpu_load = [](std::chrono::milliseconds interval) {
    // The load is sampled over 200 ms.
    EXPECT_EQ(interval, 200ms);
    return std::optional(37.9);
  };
  fake.system_snapshot = [] {
    // 16 GiB total and 4.5 GiB free: 11.5 GiB used shows as 11/16GB, and the 68% in the expected
    // text matches 11/16 rounded down.
    return platform::SystemSnapshot{.total_memory_bytes = 16ULL << 30, .available_memory_bytes = (9ULL << 29)};
  };
  fake.disk_volumes = [] {
    return std::vector<platform::DiskVolume>{{"D:\\", 100ULL << 30, 1ULL << 30},
                                             {"C:\\", 512ULL << 30, (128ULL << 30) + 5},
                                             {"/", 10ULL << 30, 0}};
  };
  const platform::ScopedHost host(fake);
  // A maintenance at time 0, or one with no lines, is unusable too, so the live system is
  // summarised.
  for (const auto& [at, lines] : {std::pair<std::uint64_t, std::vector<std::string>>{0, {"x"}}, {5, {}}}) {
    maintenance(at, lines);
    EXPECT_EQ(build_local_context(), "本机系统：Windows 11 专业版 (26100)；CPU 占用 37%；内存 11/16GB（68%）C:\\，磁盘已用 75%");
  }
}

TEST_F(Support, TheLiveSummaryStandsInForFiguresTheSystemDoesNotGive) {
  // Without the cache file the summary falls to the live figures, maintenance state being empty in
  // a fresh data folder.
  std::filesystem::remove(data.data_folder() / health_snapshot::kCacheFile);
  const struct {
    const char* name;
    std::function<std::optional<std::string>()> version;
    std::optional<double> load;
    std::uint64_t total_memory;
    std::uint64_t available_memory;
    std::vector<platform::DiskVolume> disks;
    std::string expected;
  } cases[] = {
      {"nothing", [] { return std::optional<std::string>(""); }, std::nullopt, 0, 0, {},
       "本机系统：windows；CPU 占用 0%；内存 0/0GB（0%）"},
      {"no facility", nullptr, -3.0, 1ULL << 29, 0, {{"/", 0, 0}},
       "本机系统：windows；CPU 占用 0%；内存 0/0GB（0%）/，磁盘已用 0%"},
      {"beyond range", [] { return std::optional<std::string>("Linux"); }, 1e12,
       4ULL << 30, 8ULL << 30, {{"/home", 1ULL << 40, 0}},
       "本机系统：Linux；CPU 占用 4294967295%；内存 0/4GB（0%）"},
  };
  for (const auto& c : cases) {
    platform::Host fake = platform::host();
    fake.os_long_version = c.version;
    // The lambdas capture the case by reference; the scoped host ends with each iteration, before
    // the next case is read.
    fake.cpu_load = [&c](std::chrono::milliseconds) { return c.load; };
    fake.system_snapshot = [&c] {
      return platform::SystemSnapshot{.total_memory_bytes = c.total_memory, .available_memory_bytes = c.available_memory};
    };
    fake.disk_volumes = [&c] { return c.disks; };
    const platform::ScopedHost host(fake);
    EXPECT_EQ(build_local_context(), c.expected) << c.name;
  }
}

// Runs on the real machine: the figures are only checked for shape and range.
TEST_F(Support, TheLiveSummaryOfThisMachineHoldsItsRealFigures) {
  std::filesystem::remove(data.data_folder() / health_snapshot::kCacheFile);
  const std::string summary = build_local_context();
  std::smatch parts;
  // The pattern requires a "/" volume in the summary.
  ASSERT_TRUE(std::regex_match(summary, parts,
                               std::regex("本机系统：(.+)；CPU 占用 ([0-9]+)%；内存 ([0-9]+)/([0-9]+)GB（([0-9]+)%）"
                                          "/，磁盘已用 ([0-9]+)%")))
      << summary;
  EXPECT_NE(parts[1], "windows");
  EXPECT_LE(std::stoul(parts[2]), 100u);
  EXPECT_LE(std::stoul(parts[3]), std::stoul(parts[4]));
  EXPECT_LE(std::stoul(parts[5]), 100u);
  EXPECT_LE(std::stoul(parts[6]), 100u);
}

TEST(LocalSummaryText, IsCutInCharactersAndJoinedToThePagesContext) {
  const std::string seven_hundred = repeat("卡", 700);
  // Counted in characters, not bytes: 700 three-byte characters stay whole, while 701 become 699
  // plus the ellipsis.
  EXPECT_EQ(truncate_chars(seven_hundred, 700), seven_hundred);
  const std::string cut = truncate_chars(seven_hundred + "顿", 700);
  EXPECT_EQ(cut, repeat("卡", 699) + "…");
  EXPECT_EQ(truncate_chars("ab", 1), "…");
  EXPECT_EQ(truncate_chars("", 1), "");
  // The emoji counts as one character, so "a😀b" cut to two keeps "a" and the ellipsis.
  EXPECT_EQ(truncate_chars("a😀b", 2), "a…");

  // The page context is trimmed, U+3000 and tabs included, and joined with a full-width bar;
  // nothing on either side gives nullopt.
  const struct {
    std::optional<std::string> page;
    std::optional<std::string> summary;
    std::optional<std::string> joined;
  } cases[] = {
      {" 设置页\n", "本机", "设置页｜本机"},
      {std::nullopt, "本机", "本机"},
      {" \u3000\t", "本机", "本机"},
      {"设置页", std::nullopt, "设置页"},
      {"", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {repeat("页", 600), repeat("机", 700), repeat("页", 600) + "｜" + repeat("机", 598) + "…"},
      {std::nullopt, repeat("机", 1300), repeat("机", 1199) + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_context(c.page, c.summary), c.joined) << c.page.value_or("(none)");

  EXPECT_EQ(format_local_time(local_instant(2026, 3, 7, 14, 5)), "03-07 14:05");
  // Seconds are dropped: 00:00:59 shows as 00:00.
  EXPECT_EQ(format_local_time(local_instant(2027, 12, 31, 0, 0) + 59), "12-31 00:00");
  // Instants too large or too small to convert show as the unknown-time label.
  EXPECT_EQ(format_local_time(std::numeric_limits<std::int64_t>::max()), "未知时间");
  EXPECT_EQ(format_local_time(std::numeric_limits<std::int64_t>::min()), "未知时间");
}

}  // namespace
}  // namespace quillfen::support

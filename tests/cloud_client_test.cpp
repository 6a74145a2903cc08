#include "cloud_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "settings.h"
#include "support/cloud_login.h"
#include "support/log_capture.h"
#include "support/stand_in_cloud.h"

namespace quillfen::cloud {
namespace {

using testing::ScriptedAnswer;
using testing::StandInCloud;

using ScopedApiBase = testing::ScopedCloudHost;

TEST(ApiBase, TakesSafeAddressesAsGivenAndRefusesOthers) {
  const std::string built_in(settings::kApiBase);
  const struct {
    std::optional<std::string> value;
    bool taken;
  } cases[] = {
      {"https://api.example.test", true},
      {"HTTPS://api.example.test", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1:8080/", true},  // a trailing slash stays
      {"HTTP://127.0.0.1:8080", true},
      {"http://127.1.2.3", true},
      {"http://localhost:9", true},
      {"http://LocalHost:9", true},
      {"http://[::1]:9", true},
      {"http://[::1]", true},
      {"http://[0:0:0:0:0:0:0:1]:9", true},
      {"http://127.255.255.255:9", true},
      {"http://127.1:9", true},         // the client writes it as 127.0.0.1
      {"http://2130706433:9", true},    // likewise
      {"", false},
      {"http://api.example.test", false},  // a token must not travel in the clear
      {"HTTP://api.example.test", false},
      {"http://127.0.0.1.example.test", false},
      {"http://127.0.0.1.", false},
      // four runs of digits that are no address: the client would ask the name service for them
      {"http://127.999.1.1:9", false},
      {"http://127.0.0.256:9", false},
      {"http://127.1.1.1111:9", false},
      {"http://127.08.0.1:9", false},
      {"http://128.0.0.1:9", false},
      {"http://10.0.0.1:80", false},
      {"http://[::2]:9", false},
      {"http://[::ffff:127.0.0.1]:9", false},
      {"ftp://127.0.0.1", false},
      {"https://", false},
      {"127.0.0.1:8080", false},
      // user information: the part before "@" is not the host the connection goes to
      {"http://127.0.0.1:80@other.example", false},
      {"http://127.0.0.1%40other.example", false},
      {"http://127.0.0.1\\@other.example", false},
      {"http://localhost@other.example:8080", false},
      {"https://user:secret@api.example.test", false},
      {"http://127.0.0.1:9?x=1", false},
      {"http://127.0.0.1:9#x", false},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    ScopedApiBase base(c.value);
    EXPECT_EQ(api_base(), c.taken ? *c.value : built_in) << *c.value;
    EXPECT_EQ(check_api_base(*c.value).has_value(), c.taken) << *c.value;
    EXPECT_FALSE(log.contains("HOME_API_BASE")) << "refusals are reported once, at start-up: " << *c.value;
  }
  ScopedApiBase unset(std::nullopt);
  EXPECT_EQ(api_base(), built_in);
}

TEST(ApiBase, ARefusalIsReportedAtStartUpAsAnError) {
  {
    testing::LogCapture log("error");
    ScopedApiBase base("http://127.0.0.1:80@other.example");
    report_refused_api_base();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr(
                              "ERROR quillfen_client::cloud_client] [cloud_client] HOME_API_BASE "
                              "`(not shown)` refused: an address with user information; using " +
                              std::string(settings::kApiBase)));
  }
  {
    testing::LogCapture log("error");
    ScopedApiBase base("http://api.example.test");
    report_refused_api_base();
    EXPECT_TRUE(log.contains("HOME_API_BASE `http://api.example.test` refused: only https, or http to this machine"));
  }
  for (const auto& fine : {std::optional<std::string>(), std::optional<std::string>("http://[::1]:9")}) {
    testing::LogCapture log;
    ScopedApiBase base(fine);
    report_refused_api_base();
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(StatusText, CanonicalPhraseOrUnknown) {
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(409), "409 Conflict");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(ServerErrorText, DetailFirstThenStatus) {
  const struct {
    long status;
    std::string body;
    std::string expected;
  } cases[] = {
      {404, R"({"detail":"设备不存在"})", "设备不存在（404 Not Found）"},
      {409, R"({"detail":"a \"quoted\" \\ text"})", "a \"quoted\" \\ text（409 Conflict）"},
      {422, R"({"detail":[{"loc":["body"],"msg":"bad"}]})", R"([{"loc":["body"],"msg":"bad"}]（422 Unprocessable Entity）)"},
      {400, R"({"detail":7})", "7（400 Bad Request）"},
      {404, "<html><body>Not Found</body></html>", "服务端错误 404 Not Found"},
      {500, R"({"error":"x"})", "服务端错误 500 Internal Server Error"},
      {599, "", "服务端错误 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_error_text(Response{c.status, {}, c.body}), c.expected) << c.body;
  }
}

TEST(ResponseJson, NestingBeyondTheRecordLimitIsAnErrorNotACrash) {
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  const auto read = response_json(Response{200, {}, deep}, "客服对话");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("客服对话响应解析失败: ")) << read.error();
  EXPECT_EQ(server_error_text(Response{500, {}, R"({"detail":)" + deep + "}"}), "服务端错误 500 Internal Server Error");
}

TEST(ResponseJson, DecodesTwoHundredsAndWordsTheRest) {
  EXPECT_EQ(response_json(Response{200, {}, R"({"a":[1]})"}, "客服对话").value(), Json::parse(R"({"a":[1]})"));
  const auto unreadable = response_json(Response{200, {}, "<html>"}, "客服对话");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("客服对话响应解析失败: ")) << unreadable.error();
  EXPECT_EQ(response_json(Response{403, {}, R"({"detail":"no"})"}, "转人工").error(), "no（403 Forbidden）");
}

TEST(Encoding, ValuesStayOneSegmentOrOneQueryValue) {
  EXPECT_EQ(percent_encode("a/b?c#d"), "a%2Fb%3Fc%23d");
  EXPECT_EQ(percent_encode(".."), "%2E%2E");
  EXPECT_EQ(percent_encode("."), "%2E");
  EXPECT_EQ(percent_encode("v1.2-x_y~z"), "v1.2-x_y~z");
  EXPECT_EQ(percent_encode("电脑 %"), "%E7%94%B5%E8%84%91%20%25");
  EXPECT_EQ(form_query({}), "");
  EXPECT_EQ(form_query({{"month", "2026-12"}, {"q", "a b&c=d"}}), "?month=2026-12&q=a+b%26c%3Dd");
}

class HttpClientTest : public ::testing::Test {
 protected:
  StandInCloud cloud;
  HttpClient client = *http_client();
};

TEST_F(HttpClientTest, SendsMethodBodyAndBearerAndReturnsAnyStatus) {
  cloud.script("POST", "/api/home/x", {{.status = 409, .body = R"({"detail":"taken"})"}});
  const auto answer = client.send(with_optional_bearer(
      Request{.method = "POST", .url = cloud.base_url() + "/api/home/x" + form_query({{"a", "1"}}),
              .headers = {{"Content-Type", "application/json"}}, .body = R"({"k":1})"},
      std::string("secret-token")));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 409);
  EXPECT_EQ(answer->body, R"({"detail":"taken"})");
  EXPECT_EQ(answer->header("content-type"), "application/json");

  const auto seen = cloud.requests_to("POST", "/api/home/x");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/home/x?a=1");
  EXPECT_EQ(seen[0].body, R"({"k":1})");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "");
  EXPECT_EQ(seen[0].header("Expect"), "");
}

TEST_F(HttpClientTest, NoBearerWithoutTokenAndEmptyPostHasNoInventedType) {
  cloud.script("POST", "/api/home/device/refresh", {{}});
  ASSERT_TRUE(client.send(with_optional_bearer(
      Request{.method = "POST", .url = cloud.base_url() + "/api/home/device/refresh"}, std::nullopt)));
  const auto seen = cloud.requests_to("POST", "/api/home/device/refresh");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "");
  EXPECT_EQ(seen[0].header("Content-Type"), "");
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(HttpClientTest, TrailingSlashBaseIsSentAsIs) {
  ScopedApiBase base(cloud.base_url() + "/");
  ASSERT_TRUE(client.send(Request{.url = api_base() + "/api/home/ping"}));
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_EQ(cloud.requests()[0].target, "//api/home/ping");
}

TEST_F(HttpClientTest, AnswersOverTheBoundAreRefusedNotBuffered) {
  cloud.script("GET", "/fits", {{.body = std::string(1000, 'a')}});
  cloud.script("GET", "/too-big", {{.body = std::string(1001, 'a')}});
  HttpClient bounded{.max_answer_bytes = 1000};
  const auto fits = bounded.send(Request{.url = cloud.base_url() + "/fits"});
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->body.size(), 1000u);
  const auto too_big = bounded.send(Request{.url = cloud.base_url() + "/too-big"});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "the answer is larger than the 1000 bytes a request accepts");

  cloud.script("GET", "/huge", {{.body = std::string(kMaxAnswerBytes + 1, 'a')}});
  EXPECT_FALSE(client.send(Request{.url = cloud.base_url() + "/huge"}));
}

// A body sent in pieces with no length given up front is read until the limit and no further, and a
// buffer that doubles as it fills would take room far past the limit there: many such answers at once are
// what the limit is there to bound.
TEST_F(HttpClientTest, AnAnswersBufferNeverTakesRoomPastTheLimit) {
  constexpr std::size_t kLimit = 1'000'000;
  const std::vector<testing::StreamPiece> pieces(kLimit / 1000, {.bytes = std::string(1000, 'a')});
  cloud.script("GET", "/pieces", {{.stream = pieces}});
  cloud.script("GET", "/failed-pieces", {{.status = 500, .stream = pieces}});
  cloud.script("GET", "/endless", {{.stream = {{.bytes = std::string(64 * 1024, 'a')}}, .endless = true}});
  const HttpClient bounded{.max_answer_bytes = kLimit};

  const auto whole = bounded.send(Request{.url = cloud.base_url() + "/pieces"});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->body.size(), kLimit);
  EXPECT_LE(whole->body.capacity(), kLimit);

  // A streamed exchange keeps the body of an answer that is not 2xx, within the same limit.
  const auto failed = bounded.send_streamed(Request{.url = cloud.base_url() + "/failed-pieces"}, 16 * 1024,
                                            [](std::string_view) { return true; });
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->head.status, 500);
  EXPECT_EQ(failed->head.body.size(), kLimit);
  EXPECT_LE(failed->head.body.capacity(), kLimit);

  // A body that never ends is refused for its size, not left to run into the time limit.
  const auto endless = bounded.send(Request{.url = cloud.base_url() + "/endless"});
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), "the answer is larger than the 1000000 bytes a request accepts");
}

TEST_F(HttpClientTest, TransportFailuresGiveTheClientsText) {
  cloud.script("GET", "/slow", {{.delay = std::chrono::milliseconds(600)}});
  HttpClient impatient{.timeout = std::chrono::milliseconds(100)};
  const auto timed_out = impatient.send(Request{.url = cloud.base_url() + "/slow", .bearer = "secret-token"});
  ASSERT_FALSE(timed_out);
  EXPECT_FALSE(timed_out.error().empty());
  EXPECT_EQ(timed_out.error().find("secret-token"), std::string::npos);

  const auto refused = client.send(Request{.url = "http://127.0.0.1:1/api", .bearer = "secret-token"});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
  EXPECT_EQ(refused.error().find("secret-token"), std::string::npos);

  EXPECT_FALSE(client.send(Request{.url = "/api/home/only-a-path"}));
}

// With a stall limit, an exchange lasts as long as bytes keep moving, and fails once they stop for that long. The
// first exchange of a process sets up what every later one shares (seconds under a sanitizer or on a busy
// machine, before its first byte); an ordinary request pays for that first, so only a stall of the transfers
// counts. The trickle's bytes come far more often than the limit, however late a busy machine sends them.
TEST_F(HttpClientTest, ATransferFailsOnlyWhenNothingMovesForItsStallLimit) {
  constexpr std::chrono::seconds kLimit{2};
  std::vector<testing::StreamPiece> trickle(25, {.pause = std::chrono::milliseconds(100), .bytes = "x"});
  cloud.script("GET", "/warm-up", {{.body = "{}"}});
  cloud.script("GET", "/trickle", {{.stream = trickle}});
  cloud.script("GET", "/stalls", {{.stream = {{.bytes = "x"}, {.pause = std::chrono::minutes(5), .bytes = "x"}}}});
  ASSERT_TRUE(HttpClient{.timeout = std::chrono::seconds(300)}.send(Request{.url = cloud.base_url() + "/warm-up"}));
  const HttpClient transfer{.timeout = std::chrono::seconds(300), .stall_limit = kLimit};
  const auto whole = transfer.send(Request{.url = cloud.base_url() + "/trickle"});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->body, std::string(25, 'x'));

  // The stall limit ended it, and not before the bytes had stopped for that long; the bound on the whole
  // exchange or the service's own end would have said something else.
  const auto start = std::chrono::steady_clock::now();
  const auto stalled = transfer.send(Request{.url = cloud.base_url() + "/stalls"});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "nothing moved for more than 2000 ms");
  EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit);

  // The bound on the whole exchange grows with the size it allows for, from the ordinary limit.
  EXPECT_EQ(transfer_limits(0).timeout, kRequestTimeout);
  EXPECT_EQ(transfer_limits(64 * kSlowestLineBytesPerSecond).timeout, kRequestTimeout + std::chrono::seconds(64));
  EXPECT_EQ(transfer_limits(0).stall_limit, kStallLimit);
}

}  // namespace
}  // namespace quillfen::cloud

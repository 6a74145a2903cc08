#include "support/stand_in_cloud.h"

#include <algorithm>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/comes_true.h"

namespace quillfen::testing {
namespace {

TEST(StandInCloud, AnswersScriptedSequenceAndRecordsRequestsAsSent) {
  StandInCloud cloud;
  // The script is keyed by the decoded path, so the request to "a%20b" below matches it; two
  // scripted answers serve three requests.
  cloud.script("POST", "/api/home/a b", {{.status = 401, .body = R"({"detail":"expired"})"}, {.status = 200}});
  ASSERT_TRUE(cloud.base_url().starts_with("http://127.0.0.1:"));

  httplib::Client client(cloud.base_url());
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    auto response = client.Post("/api/home/a%20b?x=%2F", httplib::Headers{{"Authorization", "Bearer t"}}, "{}",
                                "application/json");
    ASSERT_TRUE(response);
    statuses.push_back(response->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{401, 200, 200}));  // the last answer repeats

  // An unscripted path gets 404 but is still recorded, which is why requests() counts 4 while
  // requests_to counts 3.
  const auto unscripted = client.Get("/nowhere");
  ASSERT_TRUE(unscripted);
  EXPECT_EQ(unscripted->status, 404);

  const auto recorded = cloud.requests_to("POST", "/api/home/a b");
  ASSERT_EQ(recorded.size(), 3u);
  // The target keeps the percent-encoding and query exactly as sent, and the lower-case header
  // lookup below finds "Authorization", so header names match regardless of case.
  EXPECT_EQ(recorded[0].target, "/api/home/a%20b?x=%2F");
  EXPECT_EQ(recorded[0].header("authorization"), "Bearer t");
  EXPECT_EQ(recorded[0].body, "{}");
  EXPECT_EQ(cloud.requests().size(), 4u);
}

// A piece sent until the release is sent again and again until then, and the stream goes on after it. A hold
// taken again right after a release holds what comes later, and what the release let go still goes.
TEST(StandInCloud, HeldPiecesAndAnswersGoWithTheRelease) {
  using namespace std::chrono_literals;
  StandInCloud cloud;
  cloud.script("GET", "/stream",
               {{.stream = {{.bytes = "a"}, {.pause = 5ms, .bytes = "-", .until_released = true}, {.bytes = "b"}}}});
  cloud.script("GET", "/held", {{.body = "late", .held = true}});
  const auto get = [&cloud](const char* path) {
    return std::async(std::launch::async, [&cloud, path] {
      httplib::Client client(cloud.base_url());
      const auto answer = client.Get(path);
      return answer ? answer->body : std::string("(no answer)");
    });
  };
  std::mutex lock;
  std::string streamed;
  auto stream = std::async(std::launch::async, [&] {
    httplib::Client client(cloud.base_url());
    return client.Get("/stream", [&](const char* data, std::size_t size) {
      const std::scoped_lock guard(lock);
      streamed.append(data, size);
      return true;
    });
  });
  // Seeing at least three dashes proves the piece is repeating before the release, so the final
  // comparison cannot pass with a single dash.
  ASSERT_TRUE(comes_true([&] {
    const std::scoped_lock guard(lock);
    return std::ranges::count(streamed, '-') >= 3;
  }));
  auto first = get("/held");
  // Waiting until the request is recorded makes sure it is already held when release_held runs;
  // arriving later, it would be caught by hold_again instead.
  ASSERT_TRUE(comes_true([&] { return cloud.requests_to("GET", "/held").size() == 1; }));

  cloud.release_held();
  cloud.hold_again();
  ASSERT_TRUE(stream.get());
  EXPECT_EQ(first.get(), "late");
  {
    const std::scoped_lock guard(lock);
    std::string expected = "a";
    // The dash count depends on timing, so the expected text is built from the count received: 7
    // dashes give "a-------b".
    expected.append(static_cast<std::size_t>(std::ranges::count(streamed, '-')), '-').append("b");
    EXPECT_EQ(streamed, expected);
  }

  auto second = get("/held");
  ASSERT_TRUE(comes_true([&] { return cloud.requests_to("GET", "/held").size() == 2; }));
  // An answer that is not held comes while the held one still waits.
  EXPECT_NE(get("/nowhere").get().find("no scripted answer"), std::string::npos);
  // A zero wait only polls, so this checks without blocking that the second held answer has not
  // come yet.
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout) << "answered though held again";
  cloud.release_held();
  EXPECT_EQ(second.get(), "late");
}

}  // namespace
}  // namespace quillfen::testing

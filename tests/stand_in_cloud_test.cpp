#include "support/stand_in_cloud.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace quillfen::testing {
namespace {

TEST(StandInCloud, AnswersScriptedSequenceAndRecordsRequestsAsSent) {
  StandInCloud cloud;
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

  const auto unscripted = client.Get("/nowhere");
  ASSERT_TRUE(unscripted);
  EXPECT_EQ(unscripted->status, 404);

  const auto recorded = cloud.requests_to("POST", "/api/home/a b");
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].target, "/api/home/a%20b?x=%2F");
  EXPECT_EQ(recorded[0].header("authorization"), "Bearer t");
  EXPECT_EQ(recorded[0].body, "{}");
  EXPECT_EQ(cloud.requests().size(), 4u);
}

}  // namespace
}  // namespace quillfen::testing

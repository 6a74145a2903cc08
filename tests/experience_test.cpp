/*
 * Checks that report_experience posts a report to kExperiencePath with the device token and logs
 * its outcome, and that symptom_tags maps a cause number to tags. The fixture caches the sample
 * hardware fingerprint and points the client at a scripted cloud with a fixed clock. A missing
 * login, a server error and a report that cannot be serialised are each logged, and none of them
 * triggers a second attempt.
 */
#include "experience.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/hardware.h"
#include "support/cloud_login.h"
#include "support/log_capture.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"

namespace quillfen::experience {
namespace {

class ExperienceReports : public ::testing::Test {
 protected:
  ExperienceReports() { hardware::cache_fingerprint(hardware::HardwareFingerprint{.id = testing::kSampleHardwareId}); }

  void log_in() { ASSERT_TRUE(testing::store_login(testing::sample_login(now, now + 30 * 86400))); }

  // A report whose optional root_cause and metric_before are empty; symptom_tags(3) gives the
  // single tag seen in the expected body.
  static ExperienceReport disk_report() {
    return ExperienceReport{.symptom_summary = "C 盘爆红",
                            .symptom_tags = symptom_tags(3),
                            .action_taken = "repair/m3",
                            .outcome = "success",
                            .root_cause = std::nullopt,
                            .safety_level = 1,
                            .metric_before = std::nullopt,
                            .metric_after = json::Any{{"space_freed_mb", 1536}},
                            .user_confirmed = true};
  }

  testing::TempDataFolder data;
  testing::StandInCloud cloud;
  std::int64_t now = 1'800'000'000;
  testing::ScopedCloudHost host{cloud.base_url(), [this] { return now; }};
  testing::LogCapture log{"quillfen_client=info"};
};

TEST_F(ExperienceReports, TheBodyGoesOutWithSortedKeysAndTheDeviceToken) {
  log_in();
  cloud.script("POST", std::string(kExperiencePath), {{.status = 200, .body = "{}"}});
  report_experience(disk_report());

  const auto requests = cloud.requests_to("POST", kExperiencePath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), fmt::format("Bearer {}", testing::kSampleDeviceToken));
  // Keys come out in alphabetical order, and empty optional fields are left out rather than
  // written as null.
  EXPECT_EQ(requests[0].body,
            R"({"action_taken":"repair/m3","metric_after":{"space_freed_mb":1536},"outcome":"success",)"
            R"("safety_level":1,"symptom_summary":"C 盘爆红","symptom_tags":["disk.system_space_low"],)"
            R"("user_confirmed":true})");
  EXPECT_TRUE(log.contains("[experience] reported, action=repair/m3 outcome=success"));

  auto both = disk_report();
  // Inserted as b then a, but written as a then b: keys inside nested values are sorted too.
  both.metric_before = json::Any{{"b", 2}, {"a", 1}};
  both.root_cause = "dust";
  EXPECT_EQ(report_body(both).dump(),
            R"({"action_taken":"repair/m3","metric_after":{"space_freed_mb":1536},"metric_before":{"a":1,"b":2},)"
            R"("outcome":"success","root_cause":"dust","safety_level":1,"symptom_summary":"C 盘爆红",)"
            R"("symptom_tags":["disk.system_space_low"],"user_confirmed":true})");
}

TEST_F(ExperienceReports, FailuresAreLoggedOnceAndNotRetried) {
  report_experience(disk_report());
  // Without a login no request is made, and the failure is logged without blocking.
  EXPECT_TRUE(log.contains("[experience] report failed: 未登录，请先用手机号 + 验证码登录（不阻断）"));
  EXPECT_TRUE(cloud.requests().empty());

  log_in();
  cloud.script("POST", std::string(kExperiencePath), {{.status = 500, .body = "{}"}});
  report_experience(disk_report());
  // The 500 answer leads to exactly one request, so a server error is not retried.
  EXPECT_EQ(cloud.requests_to("POST", kExperiencePath).size(), 1u);
  EXPECT_TRUE(log.contains("[experience] server returned 500 Internal Server Error（不阻断）"));
}

TEST_F(ExperienceReports, AReportThatCannotBeWrittenAsJsonIsNotSent) {
  log_in();
  auto report = disk_report();
  // The byte 0xff is not valid UTF-8, so writing the JSON fails and the report is dropped before
  // any request.
  report.symptom_summary = "C \xff";
  report_experience(report);
  EXPECT_TRUE(log.contains("[experience] serialize failed: "));
  EXPECT_TRUE(cloud.requests().empty());
}

TEST(SymptomTags, ByCause) {
  EXPECT_EQ(symptom_tags(1), (std::vector<std::string>{"boot.slow", "startup.items_excess"}));
  EXPECT_EQ(symptom_tags(10), std::vector<std::string>{"browser.hijacked"});
  // Causes 0 and 11 lie outside the mapped numbers shown (1 to 10) and fall back to "unknown".
  EXPECT_EQ(symptom_tags(0), std::vector<std::string>{"unknown"});
  EXPECT_EQ(symptom_tags(11), std::vector<std::string>{"unknown"});
}

}  // namespace
}  // namespace quillfen::experience

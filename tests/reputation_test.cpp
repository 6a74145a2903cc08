/*
 * Tests the reputation module. sha256_file hashes a file block by block, and hit_report_body
 * builds the JSON sent for hits. query_reputation looks up each readable file's hash at
 * kReputationPath and posts each hit to kHitsPath by itself. The Reputation fixture signs in and
 * points the client at a StandInCloud before each test, and lookup and report failures are only
 * logged.
 */
#include "reputation.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/hardware.h"
#include "support/cloud_login.h"
#include "support/log_capture.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"

namespace quillfen::reputation {
namespace {

// 128 KiB plus 7 bytes forces several full blocks and a short last one. The empty file must give
// the digest of zero bytes, and a missing path or a folder fails with the system's error text.
TEST(Sha256File, HashesInBlocksAndFailsOnAMissingFile) {
  testing::TempDataFolder folder;
  const auto path = folder.base() / "program.exe";
  // Many blocks and not a multiple of the block size.
  static_assert((128 * 1024 + 7) % kHashBlockBytes != 0);
  std::ofstream(path, std::ios::binary) << std::string(128 * 1024 + 7, 'a');
  const auto empty = folder.base() / "empty.exe";
  std::ofstream(empty, std::ios::binary).flush();
  EXPECT_EQ(sha256_file(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const auto hash = sha256_file(path);
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->size(), 64u);
  EXPECT_EQ(*hash, "0da59584aea281a3cdb1d4d6a847c26e594998cb6c58ee9668b04178a0aab69c") << "same for every block size";
  EXPECT_EQ(sha256_file(folder.base() / "missing.exe"), std::unexpected(std::string("No such file or directory")));
  EXPECT_EQ(sha256_file(folder.base()), std::unexpected(std::string("Is a directory")))
      << "a folder is not a readable file";
}

// Keys come out sorted, and severe is written even when false. sha256 appears only on the hit that
// has one, and os sits beside hits.
TEST(HitReportBody, KeysInAlphabeticalOrderAndAHashOnlyWhenKnown) {
  const auto body = hit_report_body({{.keyword = "baidu", .object_type = "installed", .object_name = "Baidu Tool"},
                                     {.keyword = std::string(kReputationKeyword),
                                      .object_type = "process",
                                      .object_name = "x.exe",
                                      .sha256 = std::string(64, 'a'),
                                      .severe = true}},
                                    "Windows 11 Pro");
  EXPECT_EQ(body.dump(), R"({"hits":[{"keyword":"baidu","object_name":"Baidu Tool","object_type":"installed","severe":false},)"
                         R"({"keyword":"sha256-reputation","object_name":"x.exe","object_type":"process","severe":true,)"
                         R"("sha256":")" + std::string(64, 'a') + R"("}],"os":"Windows 11 Pro"})");
}

class Reputation : public ::testing::Test {
 protected:
  // Each test starts with the hardware fingerprint cached and a login stored that expires 30 days
  // after now.
  Reputation() {
    hardware::cache_fingerprint(hardware::HardwareFingerprint{.id = testing::kSampleHardwareId});
    EXPECT_TRUE(testing::store_login(testing::sample_login(now, now + 30 * 86400)));
  }

  std::filesystem::path program(std::string_view name, std::string_view content) const {
    const auto path = data.base() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::int64_t now = 1'765'000'000;
  testing::TempDataFolder data;
  testing::StandInCloud cloud;
  // The clock lambda reads now at each call, so a test can move time by assigning now.
  testing::ScopedCloudHost host{cloud.base_url(), [this] { return now; }};
  testing::LogCapture log{"quillfen_client=info"};
};

// Only the exact verdict "hit" counts, so b's "Hit" is not reported, and the missing file is
// skipped without a lookup. Each hit goes out in its own POST marked with the reputation keyword,
// and the log shows the first 12 hex digits of the hash.
TEST_F(Reputation, EachHitIsReportedAloneAndOtherVerdictsAreNot) {
  const auto a = program("a.exe", "");
  const auto b = program("b.exe", "b");
  const auto c = program("c.exe", "c");
  cloud.script("GET", std::string(kReputationPath),
               {{.body = R"({"verdict":"hit"})"}, {.body = R"({"verdict":"Hit","severe":true})"},
                {.body = R"({"verdict":"hit","severe":true})"}});
  cloud.script("POST", std::string(kHitsPath), {{.status = 200}});
  query_reputation({{"a.exe", a}, {"gone.exe", data.base() / "gone.exe"}, {"b.exe", b}, {"c.exe", c}});

  const auto lookups = cloud.requests_to("GET", kReputationPath);
  ASSERT_EQ(lookups.size(), 3u) << "an unreadable file is never looked up";
  EXPECT_EQ(lookups[0].target, std::string(kReputationPath) +
                                   "?sha256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const auto reports = cloud.requests_to("POST", kHitsPath);
  ASSERT_EQ(reports.size(), 2u);
  const auto first = json::read<json::Any>(reports[0].body);
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)["hits"].size(), 1u);
  EXPECT_EQ((*first)["hits"][0]["object_name"], "a.exe");
  EXPECT_EQ((*first)["hits"][0]["severe"], false);
  EXPECT_EQ((*first)["hits"][0]["keyword"], "sha256-reputation");
  const auto second = json::read<json::Any>(reports[1].body);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["hits"][0]["object_name"], "c.exe");
  EXPECT_EQ((*second)["hits"][0]["severe"], true);
  EXPECT_TRUE(log.contains("[security_intel] 信誉命中：a.exe（sha256 e3b0c44298fc，severe=false）"));
}

// A 503 lookup and an undecodable one are logged and produce no report. report_intel_hits logs the
// count on success and the status on failure, without stopping.
TEST_F(Reputation, FailedLookupsAndReportsAreLoggedAndSkipped) {
  const auto a = program("a.exe", "a");
  cloud.script("GET", std::string(kReputationPath), {{.status = 503, .body = "{}"}, {.body = "not json"}});
  query_reputation({{"a.exe", a}, {"a.exe", a}});
  EXPECT_TRUE(log.contains("[security_intel] 信誉查询返回 503 Service Unavailable（不阻断）"));
  EXPECT_TRUE(cloud.requests_to("POST", kHitsPath).empty());

  const std::vector<IntelHit> three(3, IntelHit{.keyword = "baidu", .object_type = "installed", .object_name = "x"});
  cloud.script("POST", std::string(kHitsPath), {{.status = 200}, {.status = 500}});
  report_intel_hits(three);
  EXPECT_TRUE(log.contains("[security_intel] 已上报 3 条命中样本"));
  report_intel_hits(three);
  EXPECT_TRUE(log.contains("[security_intel] 样本上报返回 500 Internal Server Error（不阻断）"));
}

}  // namespace
}  // namespace quillfen::reputation

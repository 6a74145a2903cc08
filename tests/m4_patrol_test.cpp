/*
 * Drives m4_patrol through the Patrol fixture. Its hooks serve a configurable malware scan and
 * installed-program list, and record every uninstall id and every announced M4SevereHit, while its
 * StandInCloud answers the hit-report POST. A test sets the cloud intel cache, the installed
 * programs and the scan, then calls patrol(), which runs m4_patrol and joins the background
 * threads before any result is read. The checks then cover the returned lines, the uninstall
 * order, the announced hit, the m4_malware entry the patrol adds to the checkup cache, and the hit
 * reports posted to the cloud.
 */
#include "guardian/m4_patrol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acl.h"
#include "core/hardware.h"
#include "health_snapshot.h"
#include "support/cloud_login.h"
#include "support/fake_pc.h"
#include "support/inline_acl_reports.h"
#include "support/joined_background.h"
#include "support/log_capture.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"

namespace quillfen::guardian {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using repair::InstalledProgram;

// Default scan finding. The summary line quotes it after the installed-hit list and a full-width
// semicolon.
constexpr const char* kProtectionFine = "安全防护正常：实时防护开启，病毒库 1 天内更新";
// Suffix that ends the summary when severe hits are found but not auto-treated, as in the two
// advice-only tests below.
constexpr const char* kReview = "。建议：打开客户端「体检」页复核后一键处理（自动卸载需您确认，不会静默执行）";

class Patrol : public ::testing::Test {
 protected:
  // Every test starts logged in. The fingerprint is cached and a login is stored that runs from
  // pc.now to 30 * 86400 seconds (30 days) later. The default scan is low and undetected, and
  // carries only kProtectionFine.
  Patrol() {
    hardware::cache_fingerprint(hardware::HardwareFingerprint{.id = testing::kSampleHardwareId});
    EXPECT_TRUE(testing::store_login(testing::sample_login(pc.now, pc.now + 30 * 86400)));
    // Gives one scripted 200 answer for the hit-report endpoint; reports() reads back what was
    // posted there.
    cloud.script("POST", "/api/home/security-intel/hits", {{.status = 200}});
    scan.scan = repair::ModuleScan{.severity = "low", .detected = false, .findings = {kProtectionFine}};
  }

  // The hooks capture this, so a test can change scan, installed or failing_from_listing and the
  // next patrol sees the change.
  PatrolHooks hooks() {
    return PatrolHooks{
        .scan = [this] { return scan; },
        .software =
            {
                .list_installed = [this]() -> std::expected<std::vector<InstalledProgram>, std::string> {
                  ++listings;
                  // Each call counts itself and fails once the count passes failing_from_listing.
                  // With 1, the first listing returns installed and the second returns the winget
                  // error; with 0, every listing fails.
                  if (listings > failing_from_listing) return std::unexpected(std::string("winget 执行失败"));
                  return installed;
                },
                .uninstall =
                    [this](std::string_view id) {
                      uninstalled.emplace_back(id);
                      return repair::UninstallOutcome{.ok = true, .message = {}};
                    },
            },
        .announce_severe = [this](const M4SevereHit& hit) -> std::expected<void, std::string> {
          announced.push_back(hit);
          return {};
        },
    };
  }

  // Joining background before returning makes the assertions run only after the threads it tracks
  // have ended.
  std::vector<std::string> patrol() {
    auto lines = m4_patrol(hooks());
    background.join();
    return lines;
  }

  // Writes intel cache version 3, with auto_treat stored as auto_treat_severe; the tests use that
  // flag to switch between uninstalling and only advising. A failing ASSERT here returns only from
  // this helper, not from the test.
  void intel(std::vector<std::string> suspicious, std::vector<std::string> auto_uninstall, bool auto_treat) {
    ASSERT_TRUE(security_intel::save_intel_cache(security_intel::IntelCache{.version = 3,
                                                                            .suspicious_keywords = std::move(suspicious),
                                                                            .auto_uninstall_keywords = std::move(auto_uninstall),
                                                                            .auto_treat_severe = auto_treat}));
  }

  // Finds the m4_malware module by projecting on ModuleState::module. A missing cache or entry is
  // recorded as a non-fatal failure and yields a default ModuleState, so callers can still compare
  // fields.
  health_snapshot::ModuleState cached_malware_entry() const {
    const auto cache = health_snapshot::load_checkup_cache();
    EXPECT_TRUE(cache);
    if (!cache) return {};
    const auto found = std::ranges::find(cache->modules, std::string("m4_malware"), &health_snapshot::ModuleState::module);
    EXPECT_NE(found, cache->modules.end());
    return found == cache->modules.end() ? health_snapshot::ModuleState{} : *found;
  }

  std::vector<testing::RecordedRequest> reports() const { return cloud.requests_to("POST", "/api/home/security-intel/hits"); }

  testing::TempDataFolder data;
  // Members are built in declaration order: pc needs data.base() and host needs cloud.base_url(),
  // so each follows what it reads.
  testing::FakePc pc{data.base()};
  testing::StandInCloud cloud;
  testing::ScopedCloudHost host{cloud.base_url()};
  testing::InlineAclReports inline_refusal_reports;

  repair::MalwareScan scan;
  std::vector<InstalledProgram> installed;
  int listings = 0;
  // 1000 is far above the number of listings any test makes, so listing succeeds unless a test
  // lowers it.
  int failing_from_listing = 1000;
  std::vector<std::string> uninstalled;
  std::vector<M4SevereHit> announced;

  testing::JoinedBackground background;  // last: its threads end before the stand-ins go
};

TEST_F(Patrol, NothingFoundIsOneLineWithoutEventOrReportAndJoinsTheCheckupCache) {
  // A prior cache at time 5 with two modules checks that the patrol keeps them and appends its own
  // entry.
  ASSERT_TRUE(health_snapshot::write_checkup_cache(
      {.at = 5,
       .modules = {{.module = "m1_startup", .detected = true, .severity = "medium", .summary = "开机项"},
                   {.module = "m3_disk", .detected = false, .severity = "low", .summary = "磁盘"}}}));
  // The words are apart in both the name and the id, so "DriverBooster" matches neither.
  installed = {{.id = "Driver.Booster", .name = "Driver Booster Pro", .publisher = "IObit"},
               {.id = "Mozilla.Firefox", .name = "Mozilla Firefox", .publisher = "Mozilla"}};

  // The line is the "[流氓软件巡检] " prefix plus the same summary that is stored in the cache entry
  // checked below.
  EXPECT_THAT(patrol(), ElementsAre("[流氓软件巡检] 未发现流氓软件，安全防护状态正常"));
  EXPECT_TRUE(announced.empty());
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(uninstalled.empty());

  const auto cache = health_snapshot::load_checkup_cache();
  ASSERT_TRUE(cache);
  // at moves past 5, so the cache is rewritten with a new time rather than only extended.
  EXPECT_GT(cache->at, 5u);
  ASSERT_EQ(cache->modules.size(), 3u);
  EXPECT_EQ(cache->modules[0].module, "m1_startup");
  EXPECT_EQ(cache->modules[1].module, "m3_disk");
  EXPECT_EQ(cache->modules[2].module, "m4_malware");
  EXPECT_FALSE(cache->modules[2].detected);
  EXPECT_EQ(cache->modules[2].severity, "low");
  EXPECT_EQ(cache->modules[2].summary, "未发现流氓软件，安全防护状态正常");
}

// Cloud keywords that would match nearly everything are dropped, trusted vendors and this client are never
// uninstalled, and one round uninstalls at most three programs; the rest are left to the user.
TEST_F(Patrol, AnAutomaticRoundUninstallsAtMostThreeAndNeverATrustedProgram) {
  // "a" and the blank keyword are dropped, as the first program stays unmatched although its name
  // contains an a. "Quillfen" is kept and matches this client.
  intel({"a", "   ", "Quillfen"}, {"a", "   ", "Quillfen"}, true);
  // Six of the seven entries match. The entries published by the platform vendor and by this
  // client are skipped as trusted, and the remaining four are uninstalled in list order until the
  // limit of three is reached.
  installed = {{.id = "Mozilla.Firefox", .name = "Mozilla Firefox", .publisher = "Mozilla"},
               {.id = "Microsoft.Edge.Hao123", .name = "hao123 浏览器助手", .publisher = "Microsoft"},
               {.id = "Quillfen.Client", .name = "Quillfen 客户端", .publisher = "Quillfen"},
               {.id = "2345.Explorer", .name = "2345 加速浏览器", .publisher = "2345"},
               {.id = "Hao123.Nav", .name = "hao123 上网导航", .publisher = "Baidu"},
               {.id = "IObit.DriverBooster", .name = "DriverBooster 9", .publisher = "IObit"},
               {.id = "Shusheng.Input", .name = "shusheng 输入法", .publisher = "Shusheng"}};

  const auto lines = patrol();
  // The order follows installed order with the two trusted entries passed over; the seventh
  // program is the fourth candidate and is left alone.
  EXPECT_EQ(uninstalled, (std::vector<std::string>{"2345.Explorer", "Hao123.Nav", "IObit.DriverBooster"}));
  // Order of lines: summary first, then uninstalls, then trusted skips, then over-limit notes,
  // whatever the list position of each program.
  EXPECT_THAT(
      lines,
      ElementsAre(
          std::string("[流氓软件巡检] 已装软件中 6 款命中流氓软件特征（hao123 浏览器助手、Quillfen 客户端、2345 加速浏览器、"
                      "hao123 上网导航、DriverBooster 9、shusheng 输入法）；") +
              kProtectionFine + "。已按云端策略自动处置 3 项",
          "[威胁处置] 已卸载：2345 加速浏览器（2345.Explorer）", "[威胁处置] 已卸载：hao123 上网导航（Hao123.Nav）",
          "[威胁处置] 已卸载：DriverBooster 9（IObit.DriverBooster）",
          "[威胁处置] 跳过卸载：hao123 浏览器助手（Microsoft.Edge.Hao123）——受信任厂商或本客户端，不自动卸载",
          "[威胁处置] 跳过卸载：Quillfen 客户端（Quillfen.Client）——受信任厂商或本客户端，不自动卸载",
          "[威胁处置] 未自动卸载：shusheng 输入法（Shusheng.Input）——超出单轮自动处置上限 3 个，建议打开客户端「体检」页复核后处理"));

  // One event covers all six severe names. treated repeats the uninstall lines without the "[威胁处置]
  // " prefix.
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].names.size(), 6u);
  EXPECT_TRUE(announced[0].auto_treated);
  EXPECT_THAT(announced[0].treated, ElementsAre("已卸载：2345 加速浏览器（2345.Explorer）", "已卸载：hao123 上网导航（Hao123.Nav）",
                                                "已卸载：DriverBooster 9（IObit.DriverBooster）"));
  // A severe hit makes the cached module high.
  EXPECT_EQ(cached_malware_entry().severity, "high");

  // One report with every installed hit, from the patrol's own thread.
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  const auto body = json::read<json::Any>(sent[0].body);
  ASSERT_TRUE(body);
  // Hits follow installed order, each with its matched keyword, object_type "installed" and severe
  // flag. hits[1] carries the cloud keyword as written in the intel.
  ASSERT_EQ((*body)["hits"].size(), 6u);
  EXPECT_EQ((*body)["hits"][0].dump(),
            R"({"keyword":"hao123","object_name":"hao123 浏览器助手","object_type":"installed","severe":true})");
  EXPECT_EQ((*body)["hits"][1]["keyword"], "Quillfen");
}

TEST_F(Patrol, SevereProgramsWithoutTheCloudsConsentAreOnlyAdvised) {
  // A high, detected scan finding takes the place of kProtectionFine in the summary.
  scan.scan = repair::ModuleScan{
      .severity = "high", .detected = true, .findings = {"未检测到任何杀毒软件，建议在 Windows 安全中心启用 Defender 或安装杀毒软件"}};
  installed = {{.id = "Baidu.NetDisk", .name = "百度网盘", .publisher = "baidu"},
               {.id = "Hao123.Nav", .name = "hao123 上网导航", .publisher = "Baidu"}};
  // auto_treat_severe is false, so nothing is uninstalled and kReview ends the summary.
  intel({}, {}, false);

  const auto lines = patrol();
  EXPECT_THAT(lines, ElementsAre(std::string("[流氓软件巡检] 已装软件中 2 款命中流氓软件特征（百度网盘、hao123 上网导航）；"
                                             "未检测到任何杀毒软件，建议在 Windows 安全中心启用 Defender 或安装杀毒软件") +
                                 kReview));
  EXPECT_TRUE(uninstalled.empty());
  // A single listing means the patrol compared once and never listed again for treatment.
  EXPECT_EQ(listings, 1);
  ASSERT_EQ(announced.size(), 1u);
  // Both programs match, but only the second is severe, so names holds just that one.
  EXPECT_THAT(announced[0].names, ElementsAre("hao123 上网导航"));
  EXPECT_FALSE(announced[0].auto_treated);
  EXPECT_TRUE(announced[0].treated.empty());
  const auto entry = cached_malware_entry();
  EXPECT_TRUE(entry.detected);
  EXPECT_EQ(entry.severity, "high");
  // The cached summary is the returned line minus its prefix.
  EXPECT_EQ(entry.summary, lines[0].substr(std::string("[流氓软件巡检] ").size()));
  // Installed hits are reported even when none is treated.
  EXPECT_EQ(reports().size(), 1u);
}

// The scan's first finding counts its flagged processes, which the summary names already.
TEST_F(Patrol, AFlaggedProcessThatIsSevereIsAnnouncedWithoutTreatment) {
  intel({}, {}, true);
  scan = repair::MalwareScan{
      .scan = {.severity = "high", .detected = true, .findings = {"检测到 2 个可疑软件", kProtectionFine}},
      .processes = {{.name = "hao123helper.exe", .path = "", .reason = "已知流氓软件特征", .pid = 7},
                    {.name = "BaiduSdSvc.exe", .path = "", .reason = "已知流氓软件特征", .pid = 8}}};
  installed = {{.id = "Mozilla.Firefox", .name = "Mozilla Firefox", .publisher = "Mozilla"}};

  // The first finding is replaced by the named process list, and the remaining finding follows it.
  EXPECT_THAT(patrol(), ElementsAre(std::string("[流氓软件巡检] 发现 2 个可疑进程（hao123helper.exe、BaiduSdSvc.exe）；") +
                                    kProtectionFine + kReview));
  ASSERT_EQ(announced.size(), 1u);
  // Only the first process is severe; the second appears in the summary but not in the event.
  EXPECT_THAT(announced[0].names, ElementsAre("hao123helper.exe"));
  EXPECT_FALSE(announced[0].auto_treated);
  EXPECT_EQ(listings, 1) << "no treatment without a severe installed program";
  EXPECT_TRUE(uninstalled.empty());
  EXPECT_TRUE(reports().empty()) << "the scan reports its own process hits";
}

TEST_F(Patrol, AnUnreadableSoftwareListIsLoggedAndASecondFailureBecomesTheTreatment) {
  // Captures warn-level logs so the skipped comparison can be checked by its log target and text.
  testing::LogCapture log{"quillfen_client=warn"};
  // With 0, even the first listing fails; the patrol then reports nothing found rather than an
  // error line.
  failing_from_listing = 0;
  EXPECT_THAT(patrol(), ElementsAre("[流氓软件巡检] 未发现流氓软件，安全防护状态正常"));
  EXPECT_THAT(log.lines(), ::testing::Contains(::testing::AllOf(HasSubstr("quillfen_client::repair::m4_malware"),
                                                   HasSubstr("[m4] 已装软件列表获取失败（跳过比对）: winget 执行失败"))));

  // The first listing works, the one of the automatic treatment does not.
  intel({}, {}, true);
  installed = {{.id = "Hao123.Nav", .name = "hao123 上网导航", .publisher = "Baidu"}};
  // Both counters are reset because the first patrol already counted one listing.
  listings = 0;
  failing_from_listing = 1;
  const auto lines = patrol();
  ASSERT_EQ(lines.size(), 2u);
  // The summary still counts one planned treatment; the failure shows only in the second line.
  EXPECT_THAT(lines[0], ::testing::EndsWith("。已按云端策略自动处置 1 项"));
  EXPECT_EQ(lines[1], "[威胁处置] 自动处置未完成：已装软件列表获取失败（winget 执行失败）");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_TRUE(announced[0].auto_treated);
}

// Keys in the serialized event come in the order names, auto_treated, treated.
TEST(SevereHitEvent, PayloadKeysInOrder) {
  EXPECT_EQ(json::write(M4SevereHit{.names = {"a"}, .auto_treated = true, .treated = {"已卸载：a（A）"}}).dump(),
            R"({"names":["a"],"auto_treated":true,"treated":["已卸载：a（A）"]})");
}

}  // namespace
}  // namespace quillfen::guardian

// The catalogue, the checkup and the treatment engine, with root-cause modules made up for each test.

#include <chrono>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "health_snapshot.h"
#include "platform/platform.h"
#include "repair/catalogue.h"
#include "repair/m1_startup.h"
#include "repair/m4_malware.h"
#include "repair/m9_peripheral.h"
#include "repair/treatment.h"
#include "support/files.h"
#include "support/temp_data_folder.h"
#include "ui/commands.h"

namespace quillfen::repair {
namespace {

namespace fs = std::filesystem;

// The scripts the scans of this build run to read what they look at; they change nothing.
bool is_reading_script(const platform::RunRequest& request) {
  // Rogue software is looked for in the package manager's list of installed programs.
  if (request.program == "winget" && !request.arguments.empty() && request.arguments.front() == "list") return true;
  // Every other reading script is run by PowerShell, with the script text as its last argument.
  if (request.program != "powershell" || request.arguments.empty()) return false;
  const std::string& script = request.arguments.back();
  // A script counts as reading only if it is exactly one of these five texts; any other PowerShell
  // run counts as a change.
  if (script == kDefenderStatusScript || script == kAntivirusProductsScript) return true;
  return script == kScheduledTasksScript || script == kServicesScript || script == kPeripheralsScript;
}

// A scan report that detected something, with the given severity and findings and no start-up
// data.
ScanReport found(std::string severity, std::vector<std::string> findings) {
  return ScanReport{.scan = {.severity = std::move(severity), .detected = true, .findings = std::move(findings)}};
}

// Causes 1 to 10 have names and module keys; 0 and 11 get the unknown name, no key and an empty
// low-severity scan, and a key maps back only on an exact match, refusing other case or a trailing
// space.
TEST(Catalogue, NamesKeysAndNumbersOutsideIt) {
  EXPECT_EQ(cause_name(1), "开机自启泛滥");
  EXPECT_EQ(cause_name(10), "浏览器劫持");
  EXPECT_EQ(cause_name(0), "未知");
  EXPECT_EQ(cause_name(11), "未知");
  EXPECT_EQ(module_key(8), "m8_network");
  EXPECT_EQ(module_key(0), std::nullopt);
  EXPECT_EQ(cause_of_module_key("m10_browser"), 10);
  EXPECT_EQ(cause_of_module_key("M10_browser"), std::nullopt);
  EXPECT_EQ(cause_of_module_key("m10_browser "), std::nullopt);
  // 255 checks the top of the uint8_t range besides the two ids next to the catalogue.
  for (std::uint8_t id : {0, 11, 255}) {
    const ModuleScan scan = scan_module(id);
    EXPECT_EQ(scan.severity, "low");
    EXPECT_FALSE(scan.detected);
    EXPECT_TRUE(scan.findings.empty());
  }
}

// With an empty module table every cause still yields a result, in id order, with the not-in-build
// evidence.
TEST(Checkup, TenResultsInCatalogueOrderWithoutAnyModule) {
  const ModuleTable none{};
  const auto results = full_checkup(none);
  ASSERT_EQ(results.size(), 10u);
  for (std::uint8_t id = 1; id <= 10; ++id) {
    // Results are indexed by id minus one, the same offset the module table uses.
    const auto& result = results[id - 1];
    EXPECT_EQ(result.id, id);
    EXPECT_EQ(result.name, cause_name(id));
    EXPECT_FALSE(result.detected);
    EXPECT_EQ(result.severity, "low");
    EXPECT_EQ(result.evidence, std::vector<std::string>{std::string(kCheckNotInBuild)});
    EXPECT_EQ(result.summary, find_cause(id)->summary);
    // Causes 5 and 6 are not fixable, and consent is asked exactly for the fixable ones.
    const bool fixable = id != 5 && id != 6;
    EXPECT_EQ(result.fixable, fixable) << int(id);
    EXPECT_EQ(result.requires_user_consent, fixable) << int(id);
    // Without a start-up scan the boot estimate is unknown.
    EXPECT_EQ(diagnostics_result_to_json(result).size(), 9u) << int(id);
  }
  // The estimate is per cause: cause 3 takes 60 seconds and cause 5, which cannot be fixed, 0.
  EXPECT_EQ(results[2].estimated_time_sec, 60u);
  EXPECT_EQ(results[4].estimated_time_sec, 0u);
}

// A throwing module gives its cause a not-detected result with the error as evidence, and the
// other results are unaffected.
TEST(Checkup, ModulesThatThrowOrFindSomethingStillGiveTheirOwnResult) {
  ModuleTable modules{};
  // modules[1] is cause 2, whose result is results[1].
  modules[1].scan = []() -> ScanReport { throw std::runtime_error("快照失败"); };
  modules[2].scan = [] { return found("critical", {"C 盘剩余 1.2 GB", "临时文件 3.4 GB"}); };
  modules[5].scan = [] { return found("high", {"CPU 92°C"}); };
  // A thrown value that is not a std::exception yields the bare error text, without a message.
  modules[9].scan = []() -> ScanReport { throw 7; };
  const auto results = full_checkup(modules);
  ASSERT_EQ(results.size(), 10u);
  EXPECT_FALSE(results[1].detected);
  EXPECT_EQ(results[1].evidence, std::vector<std::string>{"检查出错：快照失败"});
  EXPECT_TRUE(results[2].detected);
  EXPECT_EQ(results[2].severity, "critical");
  EXPECT_EQ(results[2].evidence, (std::vector<std::string>{"C 盘剩余 1.2 GB", "临时文件 3.4 GB"}));
  // Cause 6 stays not fixable when detected.
  EXPECT_TRUE(results[5].detected);
  EXPECT_FALSE(results[5].fixable);
  EXPECT_EQ(results[5].estimated_time_sec, 0u);
  EXPECT_EQ(results[9].id, 10);
  EXPECT_EQ(results[9].evidence, std::vector<std::string>{"检查出错"});
}

// The start-up scan's item count and whether every source was read set the boot estimate, which
// appears only when known.
TEST(Checkup, BootEstimateFromTheStartUpScan) {
  struct Case {
    std::uint32_t items;
    bool every_source_read;
    std::optional<std::uint32_t> boot_seconds;
  };
  // At four items the estimate is 16 and each further item adds two seconds, so 20 gives 48, while
  // 3 and 0 stay at the floor of 15; zero items with a source unread leaves it unknown, and
  // UINT32_MAX saturates instead of wrapping.
  const Case cases[] = {{3, false, 15}, {4, true, 16}, {20, false, 48}, {0, true, 15}, {0, false, std::nullopt},
                        {UINT32_MAX, true, UINT32_MAX}};
  for (const auto& c : cases) {
    ModuleTable modules{};
    int scans = 0;
    // Counts calls so the test can demand one start-up scan per checkup, though it feeds both the
    // result and the estimate.
    modules[0].scan = [&] {
      ++scans;
      return ScanReport{.scan = {.severity = "medium", .detected = c.items > 0, .findings = {"x"}},
                        .startup_items = c.items,
                        .every_source_read = c.every_source_read};
    };
    const auto results = full_checkup(modules);
    EXPECT_EQ(scans, 1);
    EXPECT_EQ(results[0].boot_seconds, c.boot_seconds) << c.items;
    // startup_items is reported exactly when the estimate is.
    EXPECT_EQ(results[0].startup_items, c.boot_seconds ? std::optional(c.items) : std::nullopt) << c.items;
    EXPECT_EQ(results[0].severity, "medium");
    const auto object = diagnostics_result_to_json(results[0]);
    // The two extra keys are the estimate and the item count, with startup_items last.
    EXPECT_EQ(object.size(), c.boot_seconds ? 11u : 9u);
    if (c.boot_seconds) {
      EXPECT_EQ(object.back(), c.items);  // startup_items closes the object
    }
  }
}

// A treatment module that records how it was called and answers as it is told.
struct RecordingTreatment {
  std::vector<bool> runs;  // the dry-run flag of each call
  TreatmentOutput output;

  void install(ModuleTable& modules, std::uint8_t cause) {
    // Installed at cause minus one; the closure holds this, so the recorder must outlive every
    // treatment that calls it.
    modules[cause - 1].treat = [this](bool dry_run) {
      runs.push_back(dry_run);
      TreatmentOutput answer = output;
      // A dry run gets a fixed preview line in place of the configured lines, so a test can tell
      // which mode reached the module.
      if (dry_run) answer.lines = {"试装：将刷新 DNS 缓存"};
      return answer;
    };
  }
};

class Treatment : public ::testing::Test {
 protected:
  // Each call wraps the fixture's table by reference and collects every started report into
  // reports.
  TreatmentParts parts() {
    return TreatmentParts{.modules = std::cref(modules),
                          .start_report = [this](experience::ExperienceReport report) { reports.push_back(report); }};
  }

  ModuleTable modules{};
  std::vector<experience::ExperienceReport> reports;
};

// Without consent every cause, 0 and 11 included, is refused with the same message in both modes,
// no module runs and no report starts.
TEST_F(Treatment, WithoutConsentNothingRunsAndNothingIsReported) {
  RecordingTreatment module;
  // Out-of-range causes install at 8 instead, so a module exists for the test to show it stays
  // unrun.
  for (std::uint8_t cause : {1, 3, 8, 0, 11}) module.install(modules, cause == 0 || cause == 11 ? 8 : cause);
  for (std::uint8_t cause : {1, 3, 8, 0, 11}) {
    for (bool dry_run : {true, false}) {
      const auto result = treat(cause, false, dry_run, parts());
      EXPECT_FALSE(result.success);
      EXPECT_EQ(result.cause_id, cause);
      EXPECT_EQ(result.message, "需要用户明确同意才能执行治疗");
      EXPECT_TRUE(result.actions_taken.empty());
      EXPECT_FALSE(result.rollback_available);
    }
  }
  EXPECT_TRUE(module.runs.empty());
  EXPECT_TRUE(reports.empty());
  // The refusal's JSON holds only these five keys, in this order, with no metrics.
  const auto object = treatment_result_to_json(treat(2, false, false, parts()));
  EXPECT_EQ(object.dump(),
            R"({"success":false,"cause_id":2,"message":"需要用户明确同意才能执行治疗","actions_taken":[],"rollback_available":false})");
}

TEST_F(Treatment, ADryRunIsTheSameModuleWithTheFlagAndCarriesNoMetricsAndNoReport) {
  RecordingTreatment module;
  module.output = {.lines = {"已刷新 DNS 缓存"},
                   .metric_before = json::Any{{"latency_ms", 80}},
                   .metric_after = json::Any{{"latency_ms", 20}},
                   .outcome = ChangeOutcome::Changed};
  module.install(modules, 8);
  // The dry run succeeds, offers rollback and drops the module's metrics.
  const auto result = treat(8, true, true, parts());
  EXPECT_EQ(module.runs, std::vector<bool>{true});
  EXPECT_TRUE(result.success);
  EXPECT_TRUE(result.rollback_available);
  EXPECT_EQ(result.message, "试装预览完成");
  EXPECT_EQ(result.actions_taken, std::vector<std::string>{"试装：将刷新 DNS 缓存"});
  EXPECT_FALSE(result.metric_before);
  EXPECT_FALSE(result.metric_after);
  EXPECT_TRUE(reports.empty());

  // The same module run for real keeps its lines and both metrics and starts exactly one report.
  const auto real = treat(8, true, false, parts());
  EXPECT_EQ(module.runs, (std::vector<bool>{true, false}));
  EXPECT_EQ(real.message, "治疗完成");
  EXPECT_EQ(treatment_result_to_json(real).dump(),
            R"({"success":true,"cause_id":8,"message":"治疗完成","actions_taken":["已刷新 DNS 缓存"],)"
            R"("rollback_available":true,"metric_before":{"latency_ms":80},"metric_after":{"latency_ms":20}})");
  ASSERT_EQ(reports.size(), 1u);
  // The action is "repair/m" followed by the cause id, and the report records the user's consent.
  EXPECT_EQ(reports[0].action_taken, "repair/m8");
  EXPECT_EQ(reports[0].symptom_summary, "网络问题");
  EXPECT_EQ(reports[0].symptom_tags, std::vector<std::string>{"network.unstable"});
  EXPECT_EQ(reports[0].metric_after, (json::Any{{"latency_ms", 20}}));
  EXPECT_TRUE(reports[0].user_confirmed);
  EXPECT_EQ(reports[0].safety_level, 1);
}

// Every cause from 0 to 11 is run as a dry run with the build's own modules under a host that
// refuses every child and counts each one that is not a reading script.
TEST_F(Treatment, ADryRunOfTheModulesOfThisBuildStartsNoChildAndWritesNothing) {
  testing::TempDataFolder data;
  int started = 0;
  platform::Host host = platform::host();
  host.run = [&](const platform::RunRequest& request) -> std::expected<platform::RunOutcome, platform::RunFailure> {
    // A treatment works on a fresh scan, whose reading scripts may run; nothing else may start.
    if (!is_reading_script(request)) ++started;
    // Every run is refused, so no child ever really starts and scans see only failed readings.
    return std::unexpected(platform::RunFailure{.stopped_at_limit = false, .text = "refused"});
  };
  const platform::ScopedHost scoped(host);
  for (std::uint8_t cause = 0; cause <= 11; ++cause) {
    const auto result = treat(cause, true, true, TreatmentParts{.modules = std::cref(module_table()),
                                                                .start_report = [this](auto r) { reports.push_back(r); }});
    EXPECT_EQ(result.message, "试装预览完成");
  }
  EXPECT_EQ(started, 0);
  EXPECT_TRUE(reports.empty());
  // The data folder must be absent or empty afterwards.
  EXPECT_FALSE(fs::exists(data.data_folder()) && !fs::is_empty(data.data_folder()));
}

// The report's outcome follows the module's ChangeOutcome, NothingToDo counting as success, while
// the page's result stays a success.
TEST_F(Treatment, TheReportedOutcomeFollowsWhatTheModuleDid) {
  const std::pair<ChangeOutcome, const char*> cases[] = {
      {ChangeOutcome::Changed, "success"}, {ChangeOutcome::AllFailed, "failed"}, {ChangeOutcome::NothingToDo, "success"}};
  for (const auto& [change, outcome] : cases) {
    reports.clear();
    RecordingTreatment module;
    module.output = {.lines = {"禁用 a 失败：拒绝访问"}, .outcome = change};
    module.install(modules, 1);
    const auto result = treat(1, true, false, parts());
    EXPECT_TRUE(result.success);  // the page's result keeps its shape
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].outcome, outcome);
    EXPECT_FALSE(reports[0].metric_before);
  }
  // A module that throws failed every step it took.
  reports.clear();
  // A throwing module's message becomes the single, prefixed action line, and its report says
  // failed.
  modules[0].treat = [](bool) -> TreatmentOutput { throw std::runtime_error("注册表不可写"); };
  const auto result = treat(1, true, false, parts());
  EXPECT_EQ(result.actions_taken, std::vector<std::string>{"治疗出错：注册表不可写"});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].outcome, "failed");
}

// Real runs of causes 1 to 10 start reports except for 5 and 6, the causes marked not fixable; 0
// and 11 start none.
TEST_F(Treatment, WhichRealRunsAreReported) {
  RecordingTreatment module;
  for (std::uint8_t cause = 1; cause <= 10; ++cause) module.install(modules, cause);
  for (std::uint8_t cause = 0; cause <= 11; ++cause) treat(cause, true, false, parts());
  std::vector<std::string> actions;
  for (const auto& report : reports) actions.push_back(report.action_taken);
  EXPECT_EQ(actions, (std::vector<std::string>{"repair/m1", "repair/m2", "repair/m3", "repair/m4", "repair/m7",
                                               "repair/m8", "repair/m9", "repair/m10"}));

  // Out-of-range causes succeed in both modes with the single line 暂不支持治疗 rather than failing.
  for (std::uint8_t cause : {0, 11}) {
    for (bool dry_run : {true, false}) {
      const auto result = treat(cause, true, dry_run, parts());
      EXPECT_TRUE(result.success);
      EXPECT_EQ(result.actions_taken, std::vector<std::string>{"暂不支持治疗"});
      EXPECT_EQ(result.message, dry_run ? "试装预览完成" : "治疗完成");
    }
  }
  // A cause whose module this build lacks did nothing, and nothing is reported.
  reports.clear();
  const ModuleTable none{};
  // A cause whose table entry is empty answers a fixed line and starts no report.
  const auto result = treat(3, true, false, TreatmentParts{.modules = std::cref(none), .start_report = parts().start_report});
  EXPECT_EQ(result.actions_taken, std::vector<std::string>{"本版本尚未包含此项治疗"});
  EXPECT_TRUE(reports.empty());
}

// A module key resolves to its cause only on an exact match, and the flag given reaches the module
// as its dry-run flag.
TEST_F(Treatment, LocalTreatmentByModuleKey) {
  RecordingTreatment module;
  module.install(modules, 8);
  const auto result = local_treatment_by_module("m8_network", true, parts());
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->cause_id, 8);
  EXPECT_EQ(module.runs, std::vector<bool>{true});
  // Unknown keys are refused with the key quoted in the text and never reach a module.
  for (const char* key : {"M8_network", "m8", "", "m11_x"}) {
    const auto refused = local_treatment_by_module(key, false, parts());
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error(), fmt::format("未知的根因模块：{}（只支持 10 根因白名单）", key));
  }
  EXPECT_EQ(module.runs.size(), 1u);
}

// The two commands through the command handler.
ui::Json invoke(const std::string& command, ui::Json args) {
  // Captures the one reply of a command that answers within invoke; a null app handle is all these
  // commands get.
  ui::Json reply;
  shell::Invocation invocation{command, std::move(args),
                               shell::Responder(command, [&](ui::Json answer) { reply = std::move(answer); }),
                               shell::AppHandle{nullptr}};
  EXPECT_TRUE(ui::registered_commands().invoke(invocation));
  return reply;
}

// An asynchronous command answers from another thread: wait for its one answer.
ui::Json invoke_async(const std::string& command, ui::Json args) {
  // The promise hands the answer across threads; a second answer would make set_value throw.
  std::promise<ui::Json> reply;
  auto answer = reply.get_future();
  shell::Invocation invocation{command, std::move(args),
                               shell::Responder(command, [&](ui::Json value) { reply.set_value(std::move(value)); }),
                               shell::AppHandle{nullptr}};
  EXPECT_TRUE(ui::registered_commands().invoke(invocation));
  // After 30 seconds without an answer the text "no answer" comes back, which fails every check
  // that follows.
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return ui::Json("no answer");
  return answer.get();
}

// run_diagnostics answers ten results in id order, each object starting with id, and writes a
// checkup cache holding one entry per module from m1_startup to m10_browser.
TEST(DiagnosisCommands, RunDiagnosticsAnswersTenResultsAndWritesTheCache) {
  testing::TempDataFolder data;
  const auto reply = invoke("run_diagnostics", {{"hardwareId", "anything"}});
  ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
  const auto& results = reply["value"];
  ASSERT_EQ(results.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(results[i]["id"], i + 1);
  EXPECT_EQ(results[0].begin().key(), "id");

  const auto cache = health_snapshot::load_checkup_cache();
  ASSERT_TRUE(cache);
  ASSERT_EQ(cache->modules.size(), 10u);
  EXPECT_EQ(cache->modules.front().module, "m1_startup");
  EXPECT_EQ(cache->modules.back().module, "m10_browser");

  // Without hardwareId the command fails.
  const auto missing = invoke("run_diagnostics", ui::Json::object());
  EXPECT_FALSE(missing.value("ok", true));
}

// A refusal is still an ok reply, whose value carries success false.
TEST(DiagnosisCommands, RequestTreatmentAnswersTheRefusalAsAResult) {
  const auto refused = invoke("request_treatment", {{"causeId", 3}, {"userConsent", false}, {"dryRun", false}});
  ASSERT_TRUE(refused.value("ok", false)) << refused.dump();
  EXPECT_EQ(refused["value"]["success"], false);
  EXPECT_EQ(refused["value"]["message"], "需要用户明确同意才能执行治疗");

  // Cause 11 as a dry run gives the preview message and the single unsupported line.
  const auto preview = invoke("request_treatment", {{"causeId", 11}, {"userConsent", true}, {"dryRun", true}});
  ASSERT_TRUE(preview.value("ok", false)) << preview.dump();
  EXPECT_EQ(preview["value"]["message"], "试装预览完成");
  EXPECT_EQ(preview["value"]["actions_taken"], ui::Json::array({"暂不支持治疗"}));
}

// support_local_treatment answers from another thread, so it goes through invoke_async.
TEST(DiagnosisCommands, SupportLocalTreatmentRunsByModuleKey) {
  const auto unknown = invoke_async("support_local_treatment", {{"module", "m11_x"}, {"dryRun", true}});
  EXPECT_EQ(unknown.value("ok", true), false) << unknown.dump();
  EXPECT_EQ(unknown["error"], "未知的根因模块：m11_x（只支持 10 根因白名单）");

  // m9_peripheral resolves to cause 9 and runs the build's module as a dry run.
  const auto preview = invoke_async("support_local_treatment", {{"module", "m9_peripheral"}, {"dryRun", true}});
  ASSERT_TRUE(preview.value("ok", false)) << preview.dump();
  EXPECT_EQ(preview["value"]["success"], true);
  EXPECT_EQ(preview["value"]["cause_id"], 9);
  EXPECT_EQ(preview["value"]["message"], "试装预览完成");
}

}  // namespace
}  // namespace quillfen::repair

/*
 * Tests scan_driver_events, which runs PowerShell with kDriverEventsScript and reads its JSON
 * answer holding a Total count and Recent events. Also tested are format_driver_event,
 * tool_output_text, treat_driver_events and the treat engine for cause 7. DriverEvents is
 * OneAnswerRunner: a test sets output (none means the program cannot be started) and exit_code,
 * then reads requests to see what was run. Severity follows Total, no case without a formattable
 * event is detected, and any unusable answer becomes the kEventLogUnreadable note.
 */
#include "repair/m7_driver.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"
#include "repair/treatment.h"
#include "support/files.h"
#include "support/one_answer_runner.h"

namespace quillfen::repair {
namespace {

// Fixture files come from the folder named by the QUILLFEN_FIXTURES macro.
const std::filesystem::path kFixtures = std::filesystem::path(QUILLFEN_FIXTURES) / "repair";

// The four lines that close every real treatment, whether events were found, none were found, or
// the log was unreadable.
const std::vector<std::string> kAdvice = {
    "建议 1：右键开始菜单 → 设备管理器，对最近出问题的设备选“属性 → 回退驱动程序”",
    "建议 2：搜索“创建还原点”→ 系统还原，把系统退回出问题之前的状态（不影响个人文件）",
    "建议 3：运行 Windows Update 安装经过微软签名的稳定驱动",
    "以上均需您手动确认执行，本程序不自动回滚/卸载任何驱动"};

// PowerShell as a stand-in: answers the event script with `output` (none: it cannot be started).
using DriverEvents = testing::OneAnswerRunner;

TEST_F(DriverEvents, ChineseEventLogOutputGivesTheFirstThreeEvents) {
  output = testing::read_file(kFixtures / "driver_events_zh.json");
  const DriverEventScan scan = scan_driver_events();

  // Exactly one run is made: powershell with -NoProfile first, then -Command followed by the
  // script as the last argument.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].program, "powershell");
  EXPECT_EQ(requests[0].arguments.front(), "-NoProfile");
  EXPECT_EQ(requests[0].arguments[requests[0].arguments.size() - 2], "-Command");
  EXPECT_EQ(requests[0].arguments.back(), kDriverEventsScript);
  // The script switches console output to UTF-8 before reading events and ends by printing compact
  // JSON.
  EXPECT_TRUE(kDriverEventsScript.starts_with("\n[Console]::OutputEncoding = [System.Text.Encoding]::UTF8\n$events"));
  EXPECT_TRUE(kDriverEventsScript.ends_with("ConvertTo-Json -Depth 3 -Compress\n"));

  EXPECT_EQ(scan.scan.severity, "medium");
  EXPECT_TRUE(scan.scan.detected);
  // The finding counts all 5 events from Total, while events keeps only the first three from
  // Recent. The first message is cut at the eighty-character limit tested below.
  EXPECT_EQ(scan.scan.findings, std::vector<std::string>{"最近 24 小时发现 5 条硬件/驱动相关错误事件"});
  EXPECT_EQ(scan.events,
            (std::vector<std::string>{
                "12-14 08:31 Microsoft-Windows-Kernel-Power(事件 41)："
                "系统已在未先正常关机的情况下重新启动。如果系统停止响应、发生崩溃或意外断电，则可能会导致此错误。"
                "此错误可能由多种原因导致，包括电源故障或硬件故障。请检查电源和主",
                "12-14 07:02 Microsoft-Windows-WHEA-Logger(事件 17)：发生了已更正的硬件错误。",
                "12-13 22:15 disk(事件 7)：设备 \\Device\\Harddisk1\\DR1 有一个不正确的块。"}));
}

TEST_F(DriverEvents, SeverityFollowsTheTotalAndWhetherAnyEventCouldBeShown) {
  struct Case {
    std::string output;
    std::string severity;
    bool detected;
    std::size_t events;
  };
  const std::string event = R"({"Time":"12-14 08:31","Source":"Ntfs","Id":55,"Message":"卷损坏"})";
  // Total 0 is low, 19 is medium and 20 or more is high. With no event that can be shown, detected
  // stays false and no finding is made, even at 25. Entries lacking Time or Source, or with a
  // negative Id, are dropped. A bare object counts as one event, and a string is ignored.
  const Case cases[] = {
      {R"({"Total":0,"Recent":[]})", "low", false, 0},
      {R"({"Total":25,"Recent":[{"Source":"Disk","Id":7},{"Time":"x","Source":"Disk","Id":-7},{"Time":"x","Id":1}]})", "high",
       false, 0},
      {R"({"Total":19,"Recent":[)" + event + "]}", "medium", true, 1},
      {R"({"Total":20,"Recent":)" + event + "}", "high", true, 1},  // one event printed bare
      {R"({"Total":3,"Recent":"none"})", "low", false, 0},
      {R"({"Total":3})", "low", false, 0},
  };
  for (const auto& c : cases) {
    output = c.output;
    const auto scan = scan_driver_events();
    EXPECT_EQ(scan.scan.severity, c.severity) << c.output;
    EXPECT_EQ(scan.scan.detected, c.detected) << c.output;
    EXPECT_EQ(scan.events.size(), c.events) << c.output;
    EXPECT_EQ(scan.scan.findings.size(), c.detected ? 1u : 0u) << c.output;
  }
}

TEST_F(DriverEvents, AnUnreadableLogIsANoteNotAnAnswer) {
  // Each output is unusable: a program that cannot start, plain text, JSON that is not an object,
  // or a Total that is negative, text or fractional.
  const std::optional<std::string> outputs[] = {std::nullopt,          std::string("访问被拒绝"), std::string("[1,2]"),
                                                std::string("null"),   std::string(R"({"Total":-1})"),
                                                std::string(R"({"Total":"5"})"), std::string(R"({"Total":2.5})")};
  for (const auto& text : outputs) {
    output = text;
    const auto scan = scan_driver_events();
    EXPECT_EQ(scan.scan.severity, "low") << text.value_or("<not started>");
    EXPECT_FALSE(scan.scan.detected);
    EXPECT_TRUE(scan.events.empty());
    EXPECT_EQ(scan.scan.findings, std::vector<std::string>{std::string(kEventLogUnreadable)});
  }
  // A good answer from a script that failed is not trusted either.
  output = R"({"Total":9,"Recent":[]})";
  // A nonzero exit code makes even a valid answer count as unreadable.
  exit_code = 1;
  EXPECT_EQ(scan_driver_events().scan.findings, std::vector<std::string>{std::string(kEventLogUnreadable)});
}

TEST(DriverEventText, FirstLineOfTheMessageAtMostEightyCharactersTrimmed) {
  // Each event needs a string Time, a string Source and an integer Id. Message is optional, and
  // null counts as absent.
  const auto format = [](std::string_view text) { return format_driver_event(nlohmann::json::parse(text)); };
  // Leading blanks are trimmed, and only the text before the line break is kept.
  EXPECT_EQ(format(R"({"Time":"01-02 03:04","Source":"igfx","Id":4101,"Message":"  显示驱动程序停止响应\r\n并且已成功恢复。"})"),
            "01-02 03:04 igfx(事件 4101)：显示驱动程序停止响应");
  EXPECT_EQ(format(R"({"Time":"01-02 03:04","Source":"igfx","Id":4101})"), "01-02 03:04 igfx(事件 4101)：");
  EXPECT_EQ(format(R"({"Time":"01-02 03:04","Source":"igfx","Id":4101,"Message":null})"), "01-02 03:04 igfx(事件 4101)：");
  // 79 letters, a blank, then more: the cut falls after the blank, which trimming removes.
  const std::string long_message = std::string(79, 'a') + " tail";
  EXPECT_EQ(format(nlohmann::json{{"Time", "t"}, {"Source", "s"}, {"Id", 1}, {"Message", long_message}}.dump()),
            "t s(事件 1)：" + std::string(79, 'a'));
  // A missing field, a text Id, a numeric Time or a non-object each give nullopt.
  for (const char* missing : {R"({"Source":"s","Id":1})", R"({"Time":"t","Id":1})", R"({"Time":"t","Source":"s"})",
                              R"({"Time":"t","Source":"s","Id":"1"})", R"({"Time":5,"Source":"s","Id":1})", "[]"}) {
    EXPECT_EQ(format(missing), std::nullopt) << missing;
  }
}

TEST(ToolOutputText, ByteOrderMarkDroppedAndBrokenBytesReplaced) {
  // A leading UTF-8 byte-order mark is removed.
  EXPECT_EQ(tool_output_text("\xEF\xBB\xBF{\"a\":1}"), "{\"a\":1}");
  // Each byte that is not valid UTF-8 becomes one replacement character, here four for four bytes.
  EXPECT_EQ(tool_output_text("\xB4\xC5\xC5\xCC ok"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD ok");
  // A multibyte character cut short at the end gives one replacement per leftover byte.
  EXPECT_EQ(tool_output_text("磁盘\xE7\xA3"), "磁盘\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(DriverEvents, TreatmentGivesAdviceAndChangesNothing) {
  output = testing::read_file(kFixtures / "driver_events_zh.json");
  // In the dry run, nothing is run and nothing changes.
  const auto dry = treat_driver_events(true);
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(dry.lines, std::vector<std::string>{"试装：将复核系统/驱动异常（回滚驱动风险高，只给安全操作指引）"});
  EXPECT_EQ(dry.outcome, ChangeOutcome::NothingToDo);

  const auto real = treat_driver_events(false);
  // Seven lines: the three events, each prefixed with "发现异常：", then kAdvice. The Total finding is
  // not repeated.
  ASSERT_EQ(real.lines.size(), 7u);
  EXPECT_EQ(real.lines[1], "发现异常：12-14 07:02 Microsoft-Windows-WHEA-Logger(事件 17)：发生了已更正的硬件错误。");
  EXPECT_EQ(std::vector<std::string>(real.lines.begin() + 3, real.lines.end()), kAdvice);
  EXPECT_FALSE(real.metric_before);
  EXPECT_EQ(real.outcome, ChangeOutcome::NothingToDo);
  // Only the reading script ran.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].arguments.back(), kDriverEventsScript);

  // With Total 0, the first line states that no events were found, and the advice follows.
  output = R"({"Total":0,"Recent":[]})";
  auto expected = kAdvice;
  expected.insert(expected.begin(), "未检测到明显的驱动/系统异常事件");
  EXPECT_EQ(treat_driver_events(false).lines, expected);

  // reset() means the program cannot be started, so the unreadable note takes the first line's
  // place.
  output.reset();
  expected[0] = std::string(kEventLogUnreadable);
  EXPECT_EQ(treat_driver_events(false).lines, expected);
}

TEST_F(DriverEvents, TheEngineTreatsCauseSevenAsAdvice) {
  output = R"({"Total":0,"Recent":[]})";
  std::vector<experience::ExperienceReport> reports;
  // modules comes from module_table(), and start_report collects every report the engine starts.
  const auto result = treat(7, true, false, TreatmentParts{.modules = std::cref(module_table()),
                                                           .start_report = [&](auto r) { reports.push_back(r); }});
  EXPECT_TRUE(result.success);
  EXPECT_TRUE(result.rollback_available);
  EXPECT_EQ(result.message, "治疗完成");
  EXPECT_EQ(result.actions_taken.front(), "未检测到明显的驱动/系统异常事件");
  EXPECT_FALSE(result.metric_before);
  // Unlike cause 5, this treatment starts one report, tagged "repair/m7".
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].action_taken, "repair/m7");
  EXPECT_EQ(scan_module(7).severity, "low");
}

TEST(DriverEventsHere, NoEventLogToolOnThisSystemIsAnUnreadableSource) {
  // Uses the real process runner with no fixture; the test expects the unreadable note, as on a
  // system without the event log tool.
  const auto scan = scan_driver_events();
  EXPECT_EQ(scan.scan.severity, "low");
  EXPECT_FALSE(scan.scan.detected);
  EXPECT_EQ(scan.scan.findings, std::vector<std::string>{std::string(kEventLogUnreadable)});
}

}  // namespace
}  // namespace quillfen::repair

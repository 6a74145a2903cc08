/*
 * Asks the service for the user's reports and hands each answer to the UI. Most getters build a
 * path and go through fetch, which makes an account GET for this computer's hardware id and reads
 * the body as a record or as raw JSON. The skills summary instead makes a device GET and checks
 * the status itself. add_report_commands registers each getter as an inline command of the same
 * name.
 */
#include "reports.h"

#include <fmt/format.h>

#include "device_auth.h"
#include "log.h"
#include "self_service.h"
#include "ui/command_bodies.h"

namespace quillfen::reports {

namespace {

constexpr std::string_view kMetricsPath = "/api/v1/me/vask/metrics";
constexpr std::string_view kValueLedgerPath = "/api/v1/me/vask/value-ledger";
constexpr std::string_view kFirstCheckupPath = "/api/v1/wow/first-checkup";
constexpr std::string_view kMonthlyReportPath = "/api/v1/wow/monthly-report";
constexpr std::string_view kHealthRadarPath = "/api/v1/wow/health-radar";
constexpr std::string_view kReportsPath = "/api/v1/wow/reports";
constexpr std::string_view kSkillsSummaryPath = "/api/home/skills/summary";

// The answer of a GET read whole as T (a record, or any JSON value); a body that does not read gives
// "{label}解析失败: {the reader's words}".
template <class T>
std::expected<T, std::string> fetch(std::string_view path, std::string_view label) {
  // An error from the request step is passed on as it came; only a body that does not read gets
  // the label.
  auto answer = cloud::successful(self_service::account_get(self_service::current_hardware_id(), path));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto read = json::read<T>(answer->body);
  // The monthly report's failure, for example, starts with 月报解析失败: and then the reader's text.
  if (!read) return std::unexpected(fmt::format("{}解析失败: {}", label, read.error()));
  return std::move(*read);
}

}  // namespace

std::expected<VaskMetrics, std::string> get_vask_metrics() { return fetch<VaskMetrics>(kMetricsPath, "成绩单"); }

std::expected<ValueLedger, std::string> get_vask_value_ledger() {
  return fetch<ValueLedger>(kValueLedgerPath, "价值账本");
}

std::expected<FirstCheckup, std::string> get_wow_first_checkup() {
  return fetch<FirstCheckup>(kFirstCheckupPath, "首检对比");
}

std::string monthly_report_path(const std::optional<std::string>& month) {
  // An empty month is treated like an absent one, so the path carries no query.
  if (!month || month->empty()) return std::string(kMonthlyReportPath);
  // A given month becomes the month query parameter, percent-encoded, so characters such as & or a
  // space cannot break the query.
  return fmt::format("{}?month={}", kMonthlyReportPath, cloud::percent_encode(*month));
}

std::expected<MonthlyReport, std::string> get_wow_monthly_report(const std::optional<std::string>& month) {
  return fetch<MonthlyReport>(monthly_report_path(month), "月报");
}

std::expected<cloud::Json, std::string> get_wow_health_radar() { return fetch<cloud::Json>(kHealthRadarPath, "健康雷达"); }

std::expected<cloud::Json, std::string> get_wow_reports() { return fetch<cloud::Json>(kReportsPath, "wow 卡片"); }

std::expected<SkillsSummary, std::string> get_skills_summary() {
  // Goes through the device call rather than fetch, so its errors read differently from the
  // others.
  const auto answer = device_auth::device_get(self_service::current_hardware_id(), kSkillsSummaryPath, {});
  if (!answer) return std::unexpected(answer.error());
  if (!cloud::is_success(answer->status)) {
    // A non-success status is refused as server returned with the status text.
    return std::unexpected(fmt::format("server returned {}", cloud::status_text(answer->status)));
  }
  auto read = json::read<SkillsSummary>(answer->body);
  // A body that does not read gives the common decode error, not a labelled one.
  if (!read) return std::unexpected(std::string(cloud::kDecodeError));
  return std::move(*read);
}

void add_report_commands(ui::CommandBodies& bodies) {
  using ui::Args;
  using ui::Result;
  using App = const shell::AppHandle&;
  bodies.add_inline("get_vask_metrics", [](const Args&, App) -> Result { return ui::answer_of(get_vask_metrics()); });
  bodies.add_inline("get_vask_value_ledger",
                    [](const Args&, App) -> Result { return ui::answer_of(get_vask_value_ledger()); });
  bodies.add_inline("get_wow_first_checkup",
                    [](const Args&, App) -> Result { return ui::answer_of(get_wow_first_checkup()); });
  bodies.add_inline("get_wow_monthly_report", [](const Args& args, App) -> Result {
    // The month argument is optional; left out, it asks for the current month.
    return ui::answer_of(get_wow_monthly_report(args.optional_text("month")));
  });
  bodies.add_inline("get_wow_health_radar", [](const Args&, App) -> Result { return ui::answer_of(get_wow_health_radar()); });
  bodies.add_inline("get_wow_reports", [](const Args&, App) -> Result { return ui::answer_of(get_wow_reports()); });
  bodies.add_inline("get_skills_summary", [](const Args&, App) -> Result { return ui::answer_of(get_skills_summary()); });
}

}  // namespace quillfen::reports

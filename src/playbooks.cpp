/*
 * Dispatches a playbook name to one of four local routines, each wrapping the client's checkup,
 * startup scan, patch check or disk treatment into report steps and a metrics object. Every step
 * is built by step(), so each one reports exit code 0, empty error output and zero duration. Its
 * output is cut to kMaxStepOutputChars characters by first_chars. An unknown name produces no
 * steps and only an error message.
 */
#include "playbooks.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "health_snapshot.h"
#include "patch_check.h"
#include "repair/m1_startup.h"
#include "repair/m3_disk.h"

namespace quillfen::playbooks {

namespace {

ReportStep step(std::string action, std::string_view output) {
  return ReportStep{.action = std::move(action), .exit_code = 0, .output = first_chars(output), .error_output = {},
                    .duration_ms = 0};
}

PlaybookOutcome checkup(const repair::ModuleTable& modules) {
  const auto results = repair::full_checkup(modules);
  // The results are stored as the health snapshot before any step is built.
  health_snapshot::save_checkup(results);
  PlaybookOutcome outcome;
  for (const auto& result : results) {
    outcome.steps.push_back(step(fmt::format("pc_scan:m{}", result.id),
                                 fmt::format("[{}] {}{}\n{}\n{}", result.severity, result.name,
                                             result.detected ? "（发现问题）" : "（正常）", result.summary,
                                             fmt::join(result.evidence, "\n"))));
  }
  // Boot time and startup item count are read from the first result only, and each metric is set
  // only when that result carries it.
  if (!results.empty()) {
    if (results[0].boot_seconds) outcome.metrics["boot_seconds"] = *results[0].boot_seconds;
    if (results[0].startup_items) outcome.metrics["startup_items"] = *results[0].startup_items;
  }
  return outcome;
}

PlaybookOutcome startup_audit() {
  const auto scan = repair::scan_startup();
  std::vector<std::string> lines;
  for (const auto& item : scan.items) {
    lines.push_back(fmt::format("  · {}{}", item.name, item.is_common_app ? "" : "（第三方）"));
  }
  PlaybookOutcome outcome;
  outcome.steps.push_back(step("pc_startup_audit:m1_startup",
                               fmt::format("自启项共 {} 个（{}），疑似第三方塞入 {} 个\n{}", scan.items.size(),
                                           fmt::join(scan.scan.findings, "；"), repair::slipped_in_count(scan.items), fmt::join(lines, "\n"))));
  return outcome;
}

PlaybookOutcome patch() {
  PlaybookOutcome outcome;
  outcome.steps.push_back(step("pc_patch_check", fmt::format("{}", fmt::join(patch_check::patch_check(), "\n"))));
  return outcome;
}

PlaybookOutcome clean() {
  const auto cleaned = repair::treat_disk(false);
  PlaybookOutcome outcome;
  outcome.steps.push_back(step("pc_clean:m3_disk", fmt::format("{}", fmt::join(cleaned.lines, "\n"))));
  std::uint64_t freed_mb = 0;
  // The freed-space metric is always reported. It stays 0 when the treatment gave no
  // after-metrics, has no such key, or holds a value that is not an unsigned number.
  if (cleaned.metric_after && cleaned.metric_after->contains("space_freed_mb")) {
    const auto& freed = (*cleaned.metric_after)["space_freed_mb"];
    if (freed.is_number_unsigned()) freed_mb = freed.get<std::uint64_t>();
  }
  outcome.metrics["space_freed_mb"] = freed_mb;
  return outcome;
}

}  // namespace

json::Any step_to_json(const ReportStep& step) {
  json::Any object = json::Any::object();
  object["action"] = step.action;
  object["exit_code"] = step.exit_code;
  object["stdout"] = step.output;
  object["stderr"] = step.error_output;
  object["duration_ms"] = step.duration_ms;
  return object;
}

std::string first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every byte that does not continue a character starts one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == max_chars) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

PlaybookOutcome run_playbook(std::string_view playbook, const repair::ModuleTable& modules) {
  // Names are compared exactly, with no trimming or case folding.
  if (playbook == "pc_checkup") return checkup(modules);
  if (playbook == "pc_startup_audit") return startup_audit();
  if (playbook == "pc_patch_check") return patch();
  if (playbook == "pc_clean") return clean();
  PlaybookOutcome refused;
  refused.error = fmt::format("客户端当前版本暂不支持自动执行剧本 {}（重装请从客户端首页发起）", playbook);
  return refused;
}

}  // namespace quillfen::playbooks

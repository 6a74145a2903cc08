/*
 * Runs one malware patrol round. It takes a scan and matches the installed programs against the
 * suspicious keywords. Hits are reported on a background task, and severe ones may be uninstalled
 * when the cached intel policy asks for it. The result is then written into the checkup cache,
 * severe names are announced, and prefixed lines are returned for the guardian's history. All
 * outside work goes through PatrolHooks, so a caller can replace the scan, the software access or
 * the announcer. Failures to list software or to announce are logged and never propagated.
 */
#include "guardian/m4_patrol.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "guardian/guardian_state.h"
#include "health_snapshot.h"
#include "log.h"
#include "reputation.h"
#include "security_intel.h"
#include "shell/bridge.h"

namespace quillfen::guardian {

namespace {

struct Treatment {
  std::vector<std::string> treated;  // what was done, counted in the summary
  std::vector<std::string> advice;   // matched programs left to the user
};

// The automatic uninstall of severe programs, when the cloud's policy allows it.
Treatment treat_severe(const repair::SoftwareAccess& software) {
  Treatment treatment;
  // Without a list_installed hook both lists stay empty, so the summary uses the advice wording.
  if (!software.list_installed) return treatment;
  auto installed = software.list_installed();
  if (!installed) {
    log::warn(repair::kMalwareTarget, "[m4] 自动处置：已装软件列表获取失败（跳过）: {}", installed.error());
    // The failure becomes a treated line so that it reaches the history and the announcement. It
    // also makes treated non-empty, which the summary and auto_treated then count.
    treatment.treated.push_back(fmt::format("自动处置未完成：已装软件列表获取失败（{}）", installed.error()));
    return treatment;
  }
  // Only plan.uninstall is acted on. Kept and deferred programs become advice lines left to the
  // user.
  const auto plan = repair::plan_rogue_uninstall(*installed, repair::kMaxPatrolUninstalls);
  treatment.treated = repair::uninstall_rogue(plan.uninstall, software);
  for (const auto& program : plan.kept) treatment.advice.push_back(repair::kept_program_line(program));
  for (const auto& program : plan.deferred) {
    treatment.advice.push_back(repair::deferred_program_line(program, repair::kMaxPatrolUninstalls));
  }
  return treatment;
}

}  // namespace

PatrolHooks default_patrol_hooks(const shell::AppHandle& app) {
  return PatrolHooks{
      .scan = repair::scan_malware,
      .software = repair::winget_software_access(),
      .announce_severe = [app](const M4SevereHit& hit) -> std::expected<void, std::string> {
        app.emit(kSevereHitEvent, json::write(hit));
        return {};
      },
  };
}

std::vector<std::string> m4_patrol(const PatrolHooks& hooks) {
  // The scan runs first and unconditionally. Its processes feed both severe_names and the summary.
  const repair::MalwareScan scan = hooks.scan();
  const auto keywords = security_intel::suspicious_keywords();

  std::vector<reputation::IntelHit> hits;
  if (hooks.software.list_installed) {
    // When treatment happens, treat_severe calls list_installed again, so the list is fetched
    // twice in that round.
    if (auto installed = hooks.software.list_installed()) {
      hits = repair::installed_hits(*installed, keywords);
    } else {
      log::warn(repair::kMalwareTarget, "[m4] 已装软件列表获取失败（跳过比对）: {}", installed.error());
    }
  }
  // The lambda captures hits by value, so the background task owns its own copy after this
  // function returns.
  if (!hits.empty()) reputation::start_in_background([hits] { reputation::report_intel_hits(hits); });

  // Only hits with the severe flag count here. This count alone decides whether treatment is
  // considered and whether the severity becomes "high".
  const auto severe_count = std::ranges::count_if(hits, &reputation::IntelHit::severe);
  const auto names = repair::severe_names(hits, scan.processes);

  Treatment treatment;
  if (severe_count > 0) {
    // Uninstalling needs both a severe hit and a loaded intel cache with auto_treat_severe set. A
    // missing or unreadable cache means nothing is uninstalled.
    if (const auto cache = security_intel::load_intel_cache(); cache && cache->auto_treat_severe) {
      treatment = treat_severe(hooks.software);
    }
  }

  // A round counts as detected on the scanner's own flag or on any keyword hit, severe or not.
  const bool detected = scan.scan.detected || !hits.empty();
  std::string summary;
  if (!detected) {
    summary = "未发现流氓软件，安全防护状态正常";
  } else {
    std::vector<std::string> parts;
    std::vector<std::string> process_names;
    for (const auto& process : scan.processes) process_names.push_back(process.name);
    if (!process_names.empty()) {
      parts.push_back(fmt::format("发现 {} 个可疑进程（{}）", process_names.size(), fmt::join(process_names, "、")));
    }
    if (!hits.empty()) {
      std::vector<std::string> hit_names;
      for (const auto& hit : hits) hit_names.push_back(hit.object_name);
      parts.push_back(fmt::format("已装软件中 {} 款命中流氓软件特征（{}）", hits.size(), fmt::join(hit_names, "、")));
    }
    // With flagged processes the scan's first finding is its own count of them, already said above.
    const auto& findings = scan.scan.findings;
    // Example: with two flagged processes and findings [count, X, Y], skip is 1, so only X and Y
    // follow the process part. With no flagged processes, all three findings are kept.
    const std::size_t skip = !scan.processes.empty() && !findings.empty() ? 1 : 0;
    parts.insert(parts.end(), findings.begin() + static_cast<std::ptrdiff_t>(skip), findings.end());
    if (!treatment.treated.empty()) {
      summary = fmt::format("{}。已按云端策略自动处置 {} 项", fmt::join(parts, "；"), treatment.treated.size());
    } else {
      summary = fmt::format("{}。建议：打开客户端「体检」页复核后一键处理（自动卸载需您确认，不会静默执行）",
                            fmt::join(parts, "；"));
    }
  }

  // The entry is merged even when nothing was detected, so it replaces the previous result for
  // this module. Any severe hit forces severity to "high"; otherwise the scan's own severity is
  // kept.
  health_snapshot::merge_module_state(
      health_snapshot::ModuleState{.module = std::string(kMalwareModuleKey),
                                   .detected = detected,
                                   .severity = severe_count > 0 ? std::string("high") : scan.scan.severity,
                                   .summary = summary},
      now_unix_secs());

  // The announcement depends on names from severe_names, not on severe_count. An announce error is
  // only logged, so the returned lines do not change.
  if (!names.empty() && hooks.announce_severe) {
    const M4SevereHit hit{.names = names, .auto_treated = !treatment.treated.empty(), .treated = treatment.treated};
    if (auto announced = hooks.announce_severe(hit); !announced) {
      log::warn(kTarget, "[guardian] m4-severe-hit 事件通知失败（不影响巡检结果）: {}", announced.error());
    }
  }

  // The summary line comes first, then the treated lines, then the advice lines.
  std::vector<std::string> lines{fmt::format("[流氓软件巡检] {}", summary)};
  for (const auto& line : treatment.treated) lines.push_back(fmt::format("[威胁处置] {}", line));
  for (const auto& line : treatment.advice) lines.push_back(fmt::format("[威胁处置] {}", line));
  return lines;
}

// Builds the real hooks for this app on every call, then runs one patrol.
std::vector<std::string> m4_patrol(const shell::AppHandle& app) { return m4_patrol(default_patrol_hooks(app)); }

}  // namespace quillfen::guardian

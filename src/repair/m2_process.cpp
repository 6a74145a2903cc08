/*
 * Finds processes that use much processor time or memory and ends those that are not critical to
 * the system. A process-list snapshot from the platform host goes through scan_process_list, which
 * keeps the hot entries as HotProcess records. killable_processes then drops system-critical names
 * and this program's own process tree. treat_processes either reports that plan (dry run) or takes
 * a second snapshot and ends each remaining candidate with taskkill. Process names are compared
 * case-insensitively throughout.
 */
#include "repair/m2_process.h"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "log.h"

namespace quillfen::repair {

namespace {

// A process is hot when its processor share is strictly above this value, or when its memory
// reaches kHeavyMemoryBytes.
constexpr float kBusyCpuPercent = 20.0F;
// Any picked process above this share raises the scan severity from "medium" to "high".
constexpr float kHighCpuPercent = 50.0F;
constexpr std::uint64_t kHeavyMemoryBytes = 525336576;  // 501 MiB
constexpr std::uint64_t kMiB = 1048576;

// Excluded from the scan itself, before the critical-prefix check, with a case-insensitive
// exact-name match; these never appear as hot at all.
constexpr std::array<std::string_view, 14> kNeverPicked = {
    "explorer.exe", "dwm.exe",  "csrss.exe",  "svchost.exe",  "winlogon.exe", "System", "chrome.exe",
    "code.exe",     "cursor.exe", "WeChat.exe", "DingTalk.exe", "Feishu.exe", "QQ.exe", "Teams.exe"};
// Matched as prefixes of the lower-cased name, so "svchost.exe" or "nisxyz.exe" both count as
// critical.
constexpr std::array<std::string_view, 21> kCriticalPrefixes = {
    "system",   "idle",     "csrss", "lsass", "svchost",  "services", "smss",          "wininit",
    "winlogon", "dwm",      "explorer", "spoolsv", "wudfhost", "msmpeng", "mssecstr", "nis",
    "conhost",  "taskhostw", "sihost", "runtimebroker", "searchindexer"};

// Lower-cases ASCII letters only; bytes of UTF-8 names outside A–Z pass through unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

bool same_name(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// A failed listing yields an empty list, so the scan finds nothing rather than failing.
std::vector<platform::ProcessInfo> snapshot() {
  auto list = platform::host().processes(kProcessSampleInterval);
  if (!list) return {};
  return std::move(*list);
}

// Per-process shares are summed and capped at 100, since they can add to more (for example 70 + 60
// gives 100, not 130).
float total_cpu(const std::vector<platform::ProcessInfo>& list) {
  double sum = 0;
  for (const auto& process : list) sum += process.cpu_percent;
  return static_cast<float>(std::min(sum, 100.0));
}

}  // namespace

bool is_system_critical(std::string_view name) {
  const std::string low = lower(name);
  // Exact names are checked first; "system idle process" would also match the "system" prefix
  // below.
  if (low == "system" || low == "system idle process") return true;
  return std::any_of(kCriticalPrefixes.begin(), kCriticalPrefixes.end(),
                     [&](std::string_view prefix) { return low.starts_with(prefix); });
}

// Walks parent-to-child links breadth-unordered from own_pid. Example: own 10, with 11 a child of
// 10 and 12 a child of 11, gives {10, 11, 12}.
std::set<std::uint32_t> own_process_family(const std::vector<platform::ProcessInfo>& snapshot, std::uint32_t own_pid) {
  std::multimap<std::uint32_t, std::uint32_t> children;
  for (const auto& process : snapshot) {
    // A process listed as its own parent would otherwise make itself its own child.
    if (process.pid != process.parent_pid) children.emplace(process.parent_pid, process.pid);
  }
  std::set<std::uint32_t> family{own_pid};
  std::vector<std::uint32_t> pending{own_pid};
  while (!pending.empty()) {
    const auto parent = pending.back();
    pending.pop_back();
    const auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      // Only pids not yet in the family are queued, so a parent cycle in the snapshot cannot loop
      // forever.
      if (family.insert(it->second).second) pending.push_back(it->second);
    }
  }
  return family;
}

ProcessScan scan_process_list(const std::vector<platform::ProcessInfo>& list, float total) {
  ProcessScan result;
  bool very_busy = false;
  for (const auto& process : list) {
    const auto cpu = static_cast<float>(process.cpu_percent);
    // Hot means CPU above 20% or memory at least 501 MiB; everything else is skipped.
    if (!(cpu > kBusyCpuPercent || process.memory_bytes >= kHeavyMemoryBytes)) continue;
    if (std::any_of(kNeverPicked.begin(), kNeverPicked.end(), [&](std::string_view n) { return same_name(n, process.name); })) {
      continue;
    }
    very_busy = very_busy || cpu > kHighCpuPercent;
    result.processes.push_back(
        HotProcess{.name = process.name, .memory_mb = process.memory_bytes / kMiB, .pid = process.pid, .cpu_percent = cpu});
  }
  // Severity is set even when nothing is detected; it then stays "medium" and is only meaningful
  // together with detected.
  result.scan.severity = very_busy ? "high" : "medium";
  result.scan.detected = !result.processes.empty();
  if (result.scan.detected) {
    result.scan.findings = {fmt::format("检测到 {} 个高占用进程", result.processes.size()),
                            fmt::format("当前总 CPU 使用率 {}%", total)};
  }
  return result;
}

ProcessScan scan_processes() {
  const auto list = snapshot();
  return scan_process_list(list, total_cpu(list));
}

std::vector<HotProcess> killable_processes(const std::vector<HotProcess>& processes, const std::set<std::uint32_t>& spared) {
  std::vector<HotProcess> out;
  for (const auto& process : processes) {
    if (is_system_critical(process.name) || spared.contains(process.pid)) continue;
    out.push_back(process);
  }
  return out;
}

// The plan is built from one snapshot. A real run re-checks each candidate against a fresh
// snapshot before ending it, so a pid that has exited or been reused by another program is left
// alone.
TreatmentOutput treat_processes(bool dry_run) {
  const std::uint32_t own = platform::current_process_id();
  const auto first = snapshot();
  const ProcessScan scan = scan_process_list(first, total_cpu(first));
  const auto candidates = killable_processes(scan.processes, own_process_family(first, own));

  TreatmentOutput output;
  if (dry_run) {
    output.lines.push_back(fmt::format("试装：将停用 {} 个高占用的非关键进程", candidates.size()));
    // Never underflows, since candidates are a subset of scan.processes.
    output.lines.push_back(fmt::format("保留 {} 个系统关键/受保护进程不动", scan.processes.size() - candidates.size()));
    for (const auto& process : candidates) {
      output.lines.push_back(fmt::format("  · 将停用：{} (PID {}, CPU {:.1f}%)", process.name, process.pid, process.cpu_percent));
    }
    return output;
  }

  // A second snapshot, taken after the plan, so the checks below reflect the processes as they are
  // now.
  const auto now = snapshot();
  // Whatever this program has started since the scan is spared too.
  const auto family = own_process_family(now, own);
  std::uint32_t ended = 0;
  for (const auto& process : candidates) {
    const auto current = std::find_if(now.begin(), now.end(), [&](const auto& p) { return p.pid == process.pid; });
    if (current == now.end()) {
      output.lines.push_back(fmt::format("进程 {} (PID {}) 已不存在，跳过", process.name, process.pid));
      continue;
    }
    // The same pid under a different name is treated as a different process.
    if (!same_name(current->name, process.name)) {
      output.lines.push_back(
          fmt::format("跳过 PID {}：进程名已变化（{} → {}），为安全不终止", process.pid, process.name, current->name));
      continue;
    }
    if (family.contains(process.pid)) continue;
    // /F forces the termination; a launch failure and a non-zero exit code are reported the same
    // way.
    const auto outcome = platform::host().run(platform::RunRequest{.program = std::string(kTaskkillProgram),
                                                                   .arguments = {"/PID", std::to_string(process.pid), "/F"},
                                                                   .extra_environment = {},
                                                                   .time_limit = platform::kToolTimeLimit});
    if (!outcome || outcome->exit_code != 0) {
      output.lines.push_back(
          fmt::format("跳过 {}（PID {}）：终止失败（可能需要管理员权限或进程受保护）", process.name, process.pid));
      continue;
    }
    ++ended;
    log::info(kProcessTarget, "[m2_process] ended {} (pid {})", process.name, process.pid);
    output.lines.push_back(fmt::format("已停用进程：{} (PID {})", process.name, process.pid));
  }
  output.lines.push_back(ended > 0 ? fmt::format("共停用 {} 个进程，CPU/内存占用预计下降", ended)
                                   : std::string("没有可安全停用的进程"));
  // Changed if at least one process ended; NothingToDo only when there were no candidates.
  // Candidates that all vanished, were renamed, belonged to the family or failed give AllFailed.
  output.outcome = ended > 0 ? ChangeOutcome::Changed
                             : (candidates.empty() ? ChangeOutcome::NothingToDo : ChangeOutcome::AllFailed);
  return output;
}

RepairModule process_module() {
  // The scan view reports no startup items and every_source_read as false.
  return RepairModule{.scan = [] { return ScanReport{.scan = scan_processes().scan, .startup_items = 0, .every_source_read = false}; },
                      .treat = treat_processes};
}

}  // namespace quillfen::repair

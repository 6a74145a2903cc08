/*
 * Runs the guardian's periodic work. Each tick reads the saved state and skips the round while
 * paused. It runs the malware patrol when the patrol interval has passed and the full maintenance
 * round when the maintenance interval has. It then records times, summary and history in the state
 * file. default_guardian_hooks fills a GuardianHooks set with the real modules, and guardian_loop
 * repeats the tick with a sleep between ticks.
 */
#include "guardian/guardian.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "guardian/m4_patrol.h"
#include "log.h"
#include "patch_check.h"
#include "platform/platform.h"
#include "shell/bridge.h"

namespace quillfen::guardian {

namespace {

// A clock that went backwards gives 0 rather than wrapping around: now 1000 and then 1200 yield 0.
std::uint64_t elapsed_since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

bool due(std::uint64_t now, std::uint64_t last, std::uint64_t interval) {
  // A zero timestamp means the step has never run, so it is due at once.
  return last == 0 || elapsed_since(now, last) >= interval;
}

void log_lines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) log::info(kTarget, "[guardian] {}", line);
}

}  // namespace

std::uint64_t guardian_tick_secs() {
  // An environment value of 0 still sleeps 1 second, and anything above 366 days is cut down to
  // that.
  return std::clamp(platform::interval_secs(kTickVariable, kDefaultTickSecs), kMinTickSecs, kMaxTickSecs);
}

std::uint64_t guardian_interval_secs() { return platform::interval_secs(kIntervalVariable, kDefaultIntervalSecs); }

std::uint64_t guardian_m4_interval_secs() {
  return platform::interval_secs(kPatrolIntervalVariable, kDefaultPatrolIntervalSecs);
}

GuardianHooks default_guardian_hooks(const shell::AppHandle& app) {
  // The lambdas capture the app handle by value, so the hooks stay usable after the caller's
  // handle is gone.
  return GuardianHooks{
      .now = now_unix_secs,
      .clean_up = [] { return repair::treat(3, true, false); },
      .scan_startup = repair::scan_startup,
      .patch_check = patch_check::patch_check,
      .scan_disk = repair::scan_disk,
      .patrol = [app] { return m4_patrol(app); },
      .announce_maintenance = [app](const std::vector<std::string>& lines) -> std::expected<void, std::string> {
        app.emit(kMaintenanceDoneEvent, shell::Json(lines));
        return {};
      },
  };
}

std::vector<std::string> maintenance_lines(const GuardianHooks& hooks) {
  std::vector<std::string> lines;

  const auto cleaned = hooks.clean_up();
  if (cleaned.success) {
    for (const auto& action : cleaned.actions_taken) lines.push_back(fmt::format("[垃圾清理] {}", action));
  } else {
    lines.push_back(fmt::format("[垃圾清理] 未完成：{}", cleaned.message));
  }

  const auto startup = hooks.scan_startup();
  const auto count = startup.items.size();
  // When nothing is detected only the count is reported. Otherwise the line lists the findings and
  // the number of items counted as slipped in, and it disables nothing.
  if (!startup.scan.detected) {
    lines.push_back(fmt::format("[开机项审计] 自启项 {} 个，数量正常", count));
  } else {
    lines.push_back(fmt::format("[开机项审计] 检测到 {} 个自启项（{}），其中 {} 个疑似第三方塞入；已在体检报告列出，禁用需您确认后执行",
                                count, fmt::join(startup.scan.findings, "；"), repair::slipped_in_count(startup.items)));
  }

  for (const auto& text : hooks.patch_check()) lines.push_back(fmt::format("[补丁检查] {}", text));

  const auto disk = hooks.scan_disk();
  if (disk.scan.detected) {
    lines.push_back(fmt::format("[磁盘预警] {}（{}）。垃圾清理已执行，如仍紧张建议在客户端查看搬家方案",
                                fmt::join(disk.scan.findings, "；"), disk.scan.severity));
  } else {
    lines.push_back("[磁盘预警] 磁盘空间正常");
  }

  // The patrol's lines come last, and only when a patrol hook is set.
  if (hooks.patrol) std::ranges::move(hooks.patrol(), std::back_inserter(lines));
  return lines;
}

std::expected<void, std::string> guardian_tick(const GuardianHooks& hooks) {
  const auto fail = [](std::string error) -> std::expected<void, std::string> {
    log::warn(kTarget, "[guardian] tick 失败（下轮重试）: {}", error);
    return std::unexpected(std::move(error));
  };

  const GuardianState state = load_guardian_state();
  const std::uint64_t now = hooks.now();
  if (now < state.paused_until) {
    // Minutes are rounded down: 150 seconds left logs 2.
    log::debug(kTarget, "[guardian] 守护已暂停（剩余约 {} 分钟），本轮跳过", (state.paused_until - now) / 60);
    return {};
  }

  // Each save re-reads the file under the store's lock and changes only what the run produced, so a pause
  // or resume the tray saves while a round runs is kept.
  if (hooks.patrol && due(now, state.last_m4_patrol_at, guardian_m4_interval_secs())) {
    auto lines = hooks.patrol();
    log_lines(lines);
    // The time is taken again after the patrol, so the next interval counts from when the patrol
    // ended.
    const std::uint64_t at = hooks.now();
    auto saved = update_guardian_state([&](GuardianState& current) {
      current.last_m4_patrol_at = at;
      push_guardian_history(current, at, std::move(lines));
    });
    if (!saved) return fail(saved.error());
  }

  if (!due(now, state.last_maintenance_at, guardian_interval_secs())) return {};

  const auto lines = maintenance_lines(hooks);
  log_lines(lines);
  const std::uint64_t at = hooks.now();
  auto saved = update_guardian_state([&](GuardianState& current) {
    current.last_maintenance_at = at;
    // A maintenance round includes the patrol, so it also restarts the patrol's interval.
    if (hooks.patrol) current.last_m4_patrol_at = at;
    current.last_summary = lines;
    push_guardian_history(current, at, lines);
  });
  if (!saved) return fail(saved.error());

  // The state is saved before the event goes out, so a failed announcement is only logged and the
  // round is not repeated.
  if (auto announced = hooks.announce_maintenance(lines); !announced) {
    log::warn(kTarget, "[guardian] 事件通知失败（不影响维护结果）: {}", announced.error());
  }
  return {};
}

void guardian_loop(const shell::AppHandle& app, const std::string& /*hardware_id*/) {
  log::info(kTarget, "[guardian] 主动维护线程启动，tick={}s interval={}s", guardian_tick_secs(), guardian_interval_secs());
  const GuardianHooks hooks = default_guardian_hooks(app);
  for (;;) {
    (void)guardian_tick(hooks);
    // The tick length is read again for each sleep, so a changed value applies from the next
    // round.
    std::this_thread::sleep_for(std::chrono::seconds(guardian_tick_secs()));
  }
}

}  // namespace quillfen::guardian

#pragma once

// The guardian: one background thread that wakes every tick and, from its state file, runs what is due:
// the malware patrol and the daily maintenance round (clean-up, start-up audit, patch check, disk warning,
// patrol). The tick body takes its module calls as one set of hooks so that it runs without the real modules.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guardian/guardian_state.h"
#include "repair/m1_startup.h"
#include "repair/m3_disk.h"
#include "repair/treatment.h"

namespace quillfen::shell {
class AppHandle;
}

namespace quillfen::guardian {

inline constexpr std::string_view kTickVariable = "ZORVAN_GUARDIAN_TICK_SEC";
inline constexpr std::string_view kIntervalVariable = "ZORVAN_GUARDIAN_INTERVAL_SEC";
inline constexpr std::string_view kPatrolIntervalVariable = "ZORVAN_GUARDIAN_M4_INTERVAL_SEC";
inline constexpr std::uint64_t kDefaultTickSecs = 1800;
inline constexpr std::uint64_t kDefaultIntervalSecs = 86400;
inline constexpr std::uint64_t kDefaultPatrolIntervalSecs = 14400;
// The sleep between ticks stays within these bounds whatever the environment says.
inline constexpr std::uint64_t kMinTickSecs = 1;
inline constexpr std::uint64_t kMaxTickSecs = 366ULL * 86400;
inline constexpr std::string_view kMaintenanceDoneEvent = "guardian-maintenance-done";

// Each read from the environment when called; an unset or malformed value gives the default.
std::uint64_t guardian_tick_secs();  // kept within [kMinTickSecs, kMaxTickSecs]
std::uint64_t guardian_interval_secs();
std::uint64_t guardian_m4_interval_secs();

struct GuardianHooks {
  std::function<std::uint64_t()> now = now_unix_secs;
  std::function<repair::TreatmentResult()> clean_up;  // the real clean-up of cause 3, consent given
  std::function<repair::StartupScan()> scan_startup;
  std::function<std::vector<std::string>()> patch_check;
  std::function<repair::DiskScan()> scan_disk;
  std::function<std::vector<std::string>()> patrol;
  std::function<std::expected<void, std::string>(const std::vector<std::string>& lines)> announce_maintenance;
};

// The hooks of the real modules; events go out through `app`.
GuardianHooks default_guardian_hooks(const shell::AppHandle& app);

// The lines of one maintenance round, in order; no step stops the round.
std::vector<std::string> maintenance_lines(const GuardianHooks& hooks);

// One tick without the sleep: the patrol and the maintenance round when due. A failed save ends the tick
// with its error, which is also logged.
std::expected<void, std::string> guardian_tick(const GuardianHooks& hooks);

// The thread body; never returns. It is handed the device's id as every worker is; the patrol's hit reports
// look the id up themselves, as the scan's do.
[[noreturn]] void guardian_loop(const shell::AppHandle& app, const std::string& hardware_id);

}  // namespace quillfen::guardian

#pragma once

// Cause 2: programs that keep using much processor time or memory in the background, and the treatment
// that ends those that are not critical to the system. This program and everything it started are never
// ended.

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "repair/catalogue.h"

namespace quillfen::repair {

inline constexpr std::string_view kProcessTarget = "quillfen_client::m2_process";
inline constexpr std::string_view kTaskkillProgram = "taskkill.exe";
// How long the processor share of every process is sampled for one snapshot.
inline constexpr std::chrono::milliseconds kProcessSampleInterval{500};

struct HotProcess {
  std::string name;
  std::uint64_t memory_mb = 0;
  std::uint32_t pid = 0;
  float cpu_percent = 0;
};

struct ProcessScan {
  ModuleScan scan;
  std::vector<HotProcess> processes;
};

ProcessScan scan_processes();
// The scan of one snapshot; `total_cpu` is the machine's processor usage in percent.
ProcessScan scan_process_list(const std::vector<platform::ProcessInfo>& snapshot, float total_cpu);

bool is_system_critical(std::string_view name);
// This process and all its descendants in `snapshot`.
std::set<std::uint32_t> own_process_family(const std::vector<platform::ProcessInfo>& snapshot, std::uint32_t own_pid);
// The processes of `processes` that are neither system-critical nor in `spared`, in list order.
std::vector<HotProcess> killable_processes(const std::vector<HotProcess>& processes, const std::set<std::uint32_t>& spared);

TreatmentOutput treat_processes(bool dry_run);

RepairModule process_module();

}  // namespace quillfen::repair

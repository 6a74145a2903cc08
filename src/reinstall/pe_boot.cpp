/*
 * Runs the reinstall's pre-check and its two PE steps, each returning a StepOutcome of a success
 * flag and a message for the user. The pre-check tests every requirement (supported target,
 * administrator rights, memory, system drive space) and joins all unmet ones into one failure
 * message. The PE download and boot steps always fail with a warning, so the task never modifies
 * boot entries or restarts.
 */
#include "reinstall/pe_boot.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log.h"
#include "platform/platform.h"
#include "reinstall/drives.h"

namespace quillfen::reinstall::pe_boot {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Binary gigabytes for messages: 8589934592 bytes gives 8.0.
double gib(std::uint64_t bytes) { return static_cast<double>(bytes) / kGiB; }

// An exact, case-sensitive match against the supported list.
bool is_supported(std::string_view target_os) {
  for (auto supported : kSupportedTargets) {
    if (supported == target_os) return true;
  }
  return false;
}

// `net session` lists the sessions on this computer, which only an administrator may do.
bool runs_as_administrator() {
  const auto ran = platform::host().run(platform::RunRequest{
      .program = "net",
      .arguments = {"session"},
      .time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kNetTimeLimit),
  });
  // A launch that fails (no result) counts the same as a nonzero exit: not an administrator.
  return ran && ran->exit_code == 0;
}

}  // namespace

StepOutcome pre_check(std::string_view target_os) {
  log::info(kTarget, "[reinstall] step 1: pre-check for {}", target_os);
  // Every problem is collected instead of stopping at the first, so the user sees them all at
  // once.
  std::vector<std::string> problems;

  if (!is_supported(target_os)) {
    problems.push_back(fmt::format("不支持的目标系统 {}（可选：{}）", target_os, fmt::join(kSupportedTargets, " / ")));
  }
  if (!runs_as_administrator()) {
    problems.emplace_back("客户端需要以管理员权限运行（重装要写系统引导项）");
  }
  const std::uint64_t memory = platform::host().system_snapshot().total_memory_bytes;
  if (memory < kMinMemoryBytes) {
    problems.push_back(fmt::format("内存不足 {:.0f}GB（当前 {:.1f}GB）", gib(kMinMemoryBytes), gib(memory)));
  }
  const std::uint64_t available = system_drive_available_bytes();
  if (available < kMinSystemDriveFreeBytes) {
    problems.push_back(fmt::format("系统盘剩余空间不足 {:.0f}GB（当前 {:.1f}GB），请先清理", gib(kMinSystemDriveFreeBytes),
                                   gib(available)));
  }

  if (problems.empty()) return {true, fmt::format("预检通过：目标系统 {}", target_os)};
  return {false, fmt::format("预检未通过：{}", fmt::join(problems, "；"))};
}

StepOutcome download_pe() {
  log::warn(kTarget, "[reinstall] step 4: PE download requested but no signed PE source exists");
  return {false, "PE 镜像自动下载尚未支持（暂无签名 PE 下载源），请走人工服务通道"};
}

StepOutcome boot_pe() {
  log::warn(kTarget, "[reinstall] step 5: PE boot refused — no verified PE image on disk");
  return {false, "未检测到经校验的 PE 镜像，已拒绝修改引导项和重启（防止变砖）"};
}

}  // namespace quillfen::reinstall::pe_boot

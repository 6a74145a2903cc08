/*
 * Tests the hot-process scan and its treatment against a host whose process snapshots and run hook
 * are faked. The first snapshot feeds the scan, and later snapshots feed the per-pid recheck of a
 * real run. Each run request stands for a taskkill call, with an exit code the test chooses. One
 * test reads this machine's real process list instead.
 */
#include "repair/m2_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "platform/platform.h"

namespace quillfen::repair {
namespace {

using platform::ProcessInfo;

constexpr std::uint64_t kMiB = 1048576;

// Builds a snapshot entry with memory given in MiB, and a parent pid of 1 unless one is given.
ProcessInfo process(std::uint32_t pid, std::string name, double cpu, std::uint64_t memory_mib, std::uint32_t parent = 1) {
  return ProcessInfo{.pid = pid, .parent_pid = parent, .name = std::move(name), .path = {}, .cpu_percent = cpu,
                     .memory_bytes = memory_mib * kMiB};
}

class HotProcesses : public ::testing::Test {
 protected:
  HotProcesses() {
    platform::Host fake = platform::host();
    // The first call returns first. Later calls return later when it is set, so a real run's
    // recheck can see pids vanish or change name.
    fake.processes = [this](std::chrono::milliseconds) -> std::expected<std::vector<ProcessInfo>, std::string> {
      ++snapshots;
      if (snapshots > 1 && later) return *later;
      return first;
    };
    fake.run = [this](const platform::RunRequest& request) -> std::expected<platform::RunOutcome, platform::RunFailure> {
      requests.push_back(request);
      return platform::RunOutcome{.exit_code = kill_exit_code, .standard_output = {}, .standard_error = {}, .output_truncated = false};
    };
    scoped_.emplace(std::move(fake));
  }

  std::vector<ProcessInfo> first;
  std::optional<std::vector<ProcessInfo>> later;
  int snapshots = 0;
  int kill_exit_code = 0;
  std::vector<platform::RunRequest> requests;
  std::optional<platform::ScopedHost> scoped_;
};

TEST_F(HotProcesses, PicksBusyOrHeavyProcessesOutsideTheEverydayList) {
  // A process is picked when its CPU is above 20 (20.0 is out, 20.1 in) or its memory is above 500
  // MiB (500 is out, 501 in). CHROME.EXE is left out as an everyday name whatever its case, but
  // chromelike.exe is not. SearchIndexer.exe stays in the scan even though it is system-critical.
  first = {process(10, "at20.exe", 20.0, 400),      process(11, "at20.1.exe", 20.1, 10),
           process(12, "heavy.exe", 0, 501),        process(13, "light.exe", 0, 500),
           process(14, "CHROME.EXE", 90, 100),      process(15, "chromelike.exe", 30, 10),
           process(16, "SearchIndexer.exe", 25, 10)};
  const auto scan = scan_process_list(first, 42.5F);
  std::vector<std::uint32_t> pids;
  for (const auto& p : scan.processes) pids.push_back(p.pid);
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{11, 12, 15, 16}));
  EXPECT_EQ(scan.processes[1].memory_mb, 501u);
  EXPECT_EQ(scan.scan.severity, "medium");
  EXPECT_TRUE(scan.scan.detected);
  EXPECT_EQ(scan.scan.findings, (std::vector<std::string>{"检测到 4 个高占用进程", "当前总 CPU 使用率 42.5%"}));

  first.push_back(process(17, "miner.exe", 50.5, 1));
  // Five processes at 90% total CPU grade high.
  EXPECT_EQ(scan_process_list(first, 90).scan.severity, "high");

  // A calm list still reports medium, but undetected and with no findings.
  const auto calm = scan_process_list({process(20, "idle.exe", 1, 1)}, 3);
  EXPECT_EQ(calm.scan.severity, "medium");
  EXPECT_FALSE(calm.scan.detected);
  EXPECT_TRUE(calm.scan.findings.empty());
}

TEST(ProcessLists, SystemCriticalNames) {
  for (const char* name : {"System", "system idle process", "SearchIndexer.exe", "nissrv.exe", "svchost.exe", "Explorer.EXE"}) {
    EXPECT_TRUE(is_system_critical(name)) << name;
  }
  // Names match whole and regardless of case, so asystem.exe is not critical.
  for (const char* name : {"miner.exe", "chrome.exe", "asystem.exe"}) EXPECT_FALSE(is_system_critical(name)) << name;
}

TEST_F(HotProcesses, TheClientAndEverythingItStartedAreNeverEnded) {
  const std::uint32_t own = platform::current_process_id();
  // The client's own pid, its child and that child's child are all protected. That leaves only
  // miner.exe to stop, and three are kept.
  first = {process(own, "quillfen-client", 60, 600, 1), process(900001, "WebKitWebProcess", 80, 900, own),
           process(900002, "WebKitNetworkProcess", 30, 10, 900001), process(900003, "miner.exe", 70, 10, 1)};
  const auto dry = treat_processes(true);
  EXPECT_EQ(dry.lines, (std::vector<std::string>{"试装：将停用 1 个高占用的非关键进程", "保留 3 个系统关键/受保护进程不动",
                                                  "  · 将停用：miner.exe (PID 900003, CPU 70.0%)"}));
  EXPECT_TRUE(requests.empty());

  const auto real = treat_processes(false);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].program, "taskkill.exe");
  EXPECT_EQ(requests[0].arguments, (std::vector<std::string>{"/PID", "900003", "/F"}));
  EXPECT_EQ(real.lines, (std::vector<std::string>{"已停用进程：miner.exe (PID 900003)", "共停用 1 个进程，CPU/内存占用预计下降"}));
  EXPECT_EQ(real.outcome, ChangeOutcome::Changed);
  EXPECT_FALSE(real.metric_after);
}

TEST_F(HotProcesses, ARealRunChecksEachPidAgainstAFreshSnapshot) {
  first = {process(30, "gone.exe", 60, 1), process(31, "miner.exe", 60, 1), process(32, "busy.exe", 60, 1)};
  // Pid 30 vanishes, 31 now runs another program, and 32 differs only in case. So only 32 is sent
  // to taskkill, and exit code 1 makes that fail too.
  later = std::vector<ProcessInfo>{process(31, "editor.exe", 1, 1), process(32, "BUSY.exe", 60, 1)};
  kill_exit_code = 1;
  const auto real = treat_processes(false);
  EXPECT_EQ(real.lines, (std::vector<std::string>{
                            "进程 gone.exe (PID 30) 已不存在，跳过",
                            "跳过 PID 31：进程名已变化（miner.exe → editor.exe），为安全不终止",
                            "跳过 busy.exe（PID 32）：终止失败（可能需要管理员权限或进程受保护）",
                            "没有可安全停用的进程",
                        }));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].arguments[1], "32");
  EXPECT_EQ(real.outcome, ChangeOutcome::AllFailed);
}

TEST_F(HotProcesses, NothingPickedStillListsTheDryRunCount) {
  first = {};
  const auto dry = treat_processes(true);
  // Even with nothing picked, the dry run states both counts as zero.
  EXPECT_EQ(dry.lines, (std::vector<std::string>{"试装：将停用 0 个高占用的非关键进程", "保留 0 个系统关键/受保护进程不动"}));
}

TEST(ProcessSnapshot, ThisMachineListsThisProcessWithItsParent) {
  // Uses the real host, so the list must hold this test process with the parent pid the OS
  // reports.
  const auto list = platform::real_host().processes(std::chrono::milliseconds(10));
  ASSERT_TRUE(list.has_value()) << list.error();
  const auto own = std::find_if(list->begin(), list->end(),
                                [](const auto& p) { return p.pid == platform::current_process_id(); });
  ASSERT_NE(own, list->end());
  EXPECT_EQ(own->parent_pid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_FALSE(own->name.empty());
  EXPECT_GT(own->memory_bytes, 0u);
}

}  // namespace
}  // namespace quillfen::repair

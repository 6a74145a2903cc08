// What one whole checkup costs on top of the tools it runs: the scans' dispatch, the results' JSON, the
// cache's atomic write and the command's argument taking, beside the run time of one stand-in program.
// The tools are the stand-in programs of the tests, first on PATH; nothing else can be started.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/powershell.h"
#include "repair/catalogue.h"
#include "ui/commands.h"

namespace {

namespace fs = std::filesystem;
using namespace quillfen;

void BM_StandInProgram(benchmark::State& state) {
  const platform::RunRequest request{.program = "emit", .arguments = {"[{\"Name\":\"x\"}]"}, .extra_environment = {},
                                     .time_limit = platform::kToolTimeLimit};
  for (auto _ : state) {
    auto outcome = platform::host().run(request);
    if (!outcome) return state.SkipWithError(outcome.error().text.c_str());
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_StandInProgram)->Unit(benchmark::kMicrosecond);

// There is no PowerShell here: what each script of a module costs before it can answer nothing.
void BM_PowerShellNotPresent(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::run_powershell("Get-CimInstance Win32_Processor"));
}
BENCHMARK(BM_PowerShellNotPresent)->Unit(benchmark::kMicrosecond);

void BM_FullCheckup(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(repair::full_checkup());
}
BENCHMARK(BM_FullCheckup)->Unit(benchmark::kMicrosecond);

// The command as the page calls it: arguments, checkup, answer and the cache written to disk.
void BM_RunDiagnosticsCommand(benchmark::State& state) {
  const ui::Json args = {{"hardwareId", "bench"}};
  for (auto _ : state) {
    bool answered = false;
    shell::Invocation invocation{"run_diagnostics", args,
                                 shell::Responder("run_diagnostics",
                                                  [&](ui::Json reply) { answered = reply.value("ok", false); }),
                                 shell::AppHandle{nullptr}};
    ui::registered_commands().invoke(invocation);
    if (!answered) return state.SkipWithError("run_diagnostics did not answer");
  }
}
BENCHMARK(BM_RunDiagnosticsCommand)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const fs::path stand_ins = QUILLFEN_STAND_IN_PROGRAMS;
  platform::confine_programs_to(stand_ins);
  const char* path = std::getenv("PATH");
  const std::string search = path ? fmt::format("{}:{}", stand_ins.string(), path) : stand_ins.string();
  ::setenv("PATH", search.c_str(), 1);

  // The cache goes to a folder of its own, never the user's data folder.
  const fs::path base = fs::temp_directory_path() / fmt::format("quillfen-checkup-bench-{}", ::getpid());
  fs::create_directories(base);
  platform::Host host = platform::host();
  host.known_folder = [base](platform::KnownFolder) -> std::expected<fs::path, std::string> { return base; };
  int status = 0;
  {
    const platform::ScopedHost scoped(host);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      status = 1;
    } else {
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
    }
  }
  std::error_code ignored;
  fs::remove_all(base, ignored);
  return status;
}

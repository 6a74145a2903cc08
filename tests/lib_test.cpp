#include "lib.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/hardware.h"
#include "reputation.h"
#include "support/cloud_login.h"
#include "support/log_capture.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"

namespace quillfen {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// std::getline splits on '\n', so a trailing newline adds no empty last entry and an empty text
// gives no lines at all.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The title "fake window" is the marker later tests compare against, to prove the shell and the
// instance claim received this built context.
shell::AppContext fake_context() {
  shell::AppContext context{};
  context.main_window.label = "main";
  context.main_window.title = "fake window";
  return context;
}

// Start-up pieces that record what happened instead of opening a window.
struct FakeStartup {
  // By default this yields fake_context; tests replace it to return an error, throw, log, or
  // record the thread and stack it ran on.
  std::function<std::expected<shell::AppContext, std::string>()> build_context = [] { return fake_context(); };
  // An int value becomes the program's exit code, while an unexpected ShellFailure is reported as
  // a start-up failure.
  std::expected<int, shell::ShellFailure> shell_answer = 0;

  int shell_calls = 0;
  std::string title_seen;
  bool automation_seen = false;
  std::thread::id shell_thread;

  // The shell lambda captures this, so the FakeStartup must outlive the run_app call that uses
  // these parts. Commands and setup stay empty, and automation is set true so a test can see that
  // the options reach the shell.
  StartupParts parts() {
    return StartupParts{
        .build_context = build_context,
        .run_shell =
            [this](const shell::AppContext& context, shell::CommandHandler, shell::SetupHook, shell::ShellOptions options) {
              ++shell_calls;
              title_seen = std::string(context.main_window.title);
              automation_seen = options.automation;
              shell_thread = std::this_thread::get_id();
              return shell_answer;
            },
        .commands = {},
        .setup = {},
        .options = {.automation = true},
    };
  }
};

struct Outcome {
  int code;
  std::vector<std::string> stderr_lines;
};

// Runs start-up with its standard error captured. A log capture is in place throughout, so that
// run_app's own logger install is dropped and the process logger stays the test's.
Outcome run_captured(FakeStartup& startup) {
  ::testing::internal::CaptureStderr();
  const int code = run_app(startup.parts());
  // The captured text is split into lines so tests can match one whole line with Contains.
  return {code, lines_of(::testing::internal::GetCapturedStderr())};
}

struct ConfigurationFailure {
  std::string name;
  std::function<std::expected<shell::AppContext, std::string>()> build_context;
};

// Prints the case's name for gtest, so the std::function member is never dumped as raw bytes.
void PrintTo(const ConfigurationFailure& f, std::ostream* os) { *os << f.name; }

class StartupConfigurationFails : public ::testing::TestWithParam<ConfigurationFailure> {};

// Whether build_context returns an error or throws, run_app must print the same line, exit with
// 101 and never call the shell.
TEST_P(StartupConfigurationFails, Exits101WithoutAWindow) {
  const testing::LogCapture log(std::nullopt);
  FakeStartup startup;
  startup.build_context = GetParam().build_context;
  const auto outcome = run_captured(startup);
  EXPECT_EQ(outcome.code, 101);
  EXPECT_THAT(outcome.stderr_lines, Contains("[quillfen] creating the configuration failed: the key is bad"));
  EXPECT_EQ(startup.shell_calls, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lib, StartupConfigurationFails,
    ::testing::Values(
        ConfigurationFailure{"Answers",
                             []() -> std::expected<shell::AppContext, std::string> {
                               return std::unexpected(std::string("the key is bad"));
                             }},
        ConfigurationFailure{"Throws",
                             []() -> std::expected<shell::AppContext, std::string> {
                               // This case shows that run_app turns a thrown exception's message
                               // into the same report as an error value.
                               throw std::runtime_error("the key is bad");
                             }}),
    [](const auto& info) { return info.param.name; });

TEST(Startup, ShellFailureStagesHaveTheirOwnLines) {
  const testing::LogCapture log(std::nullopt);
  struct Case {
    shell::ShellFailure::Stage stage;
    std::string line;
  };
  // Build-stage failures print the "running the application failed" line, while Setup-stage
  // failures print "Failed to setup app:"; both exit 101 after exactly one shell call.
  for (const auto& c : {Case{shell::ShellFailure::Stage::Build, "[quillfen] running the application failed: no display"},
                        Case{shell::ShellFailure::Stage::Setup, "Failed to setup app: no display"}}) {
    FakeStartup startup;
    startup.shell_answer = std::unexpected(shell::ShellFailure{c.stage, "no display"});
    const auto outcome = run_captured(startup);
    EXPECT_EQ(outcome.code, 101) << c.line;
    EXPECT_THAT(outcome.stderr_lines, Contains(c.line));
    EXPECT_EQ(startup.shell_calls, 1);
  }
}

TEST(Startup, ShellExitCodeIsTheProgramsAndItGetsTheBuiltContext) {
  const testing::LogCapture log(std::nullopt);
  // 0, 7 and 101 each pass through unchanged, including 101, which equals the failure code, and no
  // "failed" line appears on stderr.
  for (const int code : {0, 7, 101}) {
    FakeStartup startup;
    startup.shell_answer = code;
    const auto outcome = run_captured(startup);
    EXPECT_EQ(outcome.code, code);
    EXPECT_EQ(startup.shell_calls, 1);
    EXPECT_EQ(startup.title_seen, "fake window");
    EXPECT_TRUE(startup.automation_seen) << "the options reach the shell";
    EXPECT_THAT(outcome.stderr_lines, Not(Contains(HasSubstr("failed")))) << code;
  }
}

TEST(Startup, ConfigurationIsBuiltOnItsOwnThreadWithALargeStack) {
  const testing::LogCapture log(std::nullopt);
  std::thread::id build_thread;
  std::size_t stack_bytes = 0;
  FakeStartup startup;
  startup.build_context = [&]() -> std::expected<shell::AppContext, std::string> {
    build_thread = std::this_thread::get_id();
    pthread_attr_t attributes;
    // pthread_getattr_np is a glibc extension; if it fails, stack_bytes stays 0 and the size check
    // below fails.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &stack_bytes);
      pthread_attr_destroy(&attributes);
    }
    return fake_context();
  };
  const auto outcome = run_captured(startup);
  ASSERT_EQ(outcome.code, 0);
  // A default id would mean build_context never ran; an id equal to the test thread's would mean
  // it ran on the caller's thread.
  EXPECT_NE(build_thread, std::thread::id());
  EXPECT_NE(build_thread, std::this_thread::get_id());
  EXPECT_EQ(startup.shell_thread, std::this_thread::get_id()) << "the event loop runs on the caller's thread";
  EXPECT_GE(stack_bytes, kConfigurationStackBytes);
}

TEST(Startup, LogsItsVersionFirst) {
  const testing::LogCapture log("quillfen_client=info");
  FakeStartup startup;
  startup.build_context = [] {
    log::info(log::kRootTarget, "[quillfen] building");
    return fake_context();
  };
  const auto outcome = run_captured(startup);
  ASSERT_EQ(outcome.code, 0);
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  // The version line must come first, ahead of anything build_context logs, in the "INFO
  // quillfen_client]" format.
  EXPECT_TRUE(lines[0].ends_with(" INFO  quillfen_client] [quillfen] v1.1.0 starting up\n")) << lines[0];
  EXPECT_THAT(lines[1], HasSubstr("[quillfen] building"));
}

TEST(Startup, UnsetFilterLogsNoInfo) {
  const testing::LogCapture log(std::nullopt);
  FakeStartup startup;
  const auto outcome = run_captured(startup);
  ASSERT_EQ(outcome.code, 0);
  // With no filter set, nothing reaches the capture, and the version line does not fall through to
  // stderr either.
  EXPECT_THAT(log.lines(), ::testing::IsEmpty());
  EXPECT_THAT(outcome.stderr_lines, Not(Contains(HasSubstr("starting up"))));
}

}  // namespace
}  // namespace quillfen

namespace quillfen {
namespace {

TEST(SetupRoutine, StartsTheWorkersInOrderWithOneHardwareIdAndLogsEachStep) {
  testing::LogCapture log("quillfen_client=info");
  std::vector<std::string> started;
  const auto recording = [&](std::string name) {
    // Each recorder keeps started by reference and its name by value. Because start_thread below
    // runs bodies inline, the order of started equals the start order.
    return [&started, name](WorkerContext context) { started.push_back(name + ":" + context.hardware_id); };
  };
  const SetupParts parts{
      .hardware_id = [] { return std::string("00112233445566778899aabbccddeeff"); },
      .workers = {{"device_auth_bootstrap", recording("bootstrap")},
                  {"heartbeat_loop", {}},
                  {"update_check_loop", recording("update")},
                  {"popup_guard_loop", recording("popup")}},
      .start_thread = [](std::function<void()> body) -> std::expected<void, std::string> {
        body();
        return {};
      },
  };
  ASSERT_TRUE(setup_app(shell::AppHandle(nullptr), parts));
  EXPECT_EQ(started, (std::vector<std::string>{"bootstrap:00112233445566778899aabbccddeeff",
                                               "update:00112233445566778899aabbccddeeff",
                                               "popup:00112233445566778899aabbccddeeff"}));

  std::vector<std::string> messages;
  // Drops everything up to and including the first "] ", which is the log prefix, and keeps the
  // message with its newline.
  for (const auto& line : log.lines()) messages.push_back(line.substr(line.find("] ") + 2));
  EXPECT_EQ(messages, (std::vector<std::string>{"[quillfen] setting up\n",
                                                "[hardware] id=00112233445566778899aabbccddeeff\n",
                                                "[quillfen] startup complete\n"}));
}

TEST(SetupRoutine, AWorkerThreadThatCannotBeMadeEndsStartUp) {
  testing::LogCapture log("quillfen_client=info");
  int calls = 0;
  const SetupParts parts{
      .hardware_id = [] { return std::string("id"); },
      .workers = {{"device_auth_bootstrap", [](WorkerContext) {}}, {"heartbeat_loop", [](WorkerContext) {}},
                  {"guardian_loop", [](WorkerContext) {}}},
      .start_thread = [&](std::function<void()>) -> std::expected<void, std::string> {
        // The second start fails, so the error names the second worker, heartbeat_loop. No third
        // start is tried, and "startup complete" is never logged.
        if (++calls == 2) return std::unexpected(std::string("Resource temporarily unavailable"));
        return {};
      },
  };
  const auto result = setup_app(shell::AppHandle(nullptr), parts);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cannot start heartbeat_loop: Resource temporarily unavailable");
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(log.contains("startup complete"));
}

TEST(SetupRoutine, AnIdentityThatCannotBeComputedOffTheWindowThreadEndsStartUp) {
  testing::LogCapture log("quillfen_client=info");
  bool worker_started = false;
  const SetupParts parts{
      .hardware_id = []() -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("Resource temporarily unavailable"));
      },
      .workers = {{"device_auth_bootstrap", [&](WorkerContext) { worker_started = true; }}},
      .start_thread = [](std::function<void()> body) -> std::expected<void, std::string> {
        body();
        return {};
      },
  };
  // An id error stops setup before any worker starts and before the "[hardware] id=" line is
  // logged.
  const auto result = setup_app(shell::AppHandle(nullptr), parts);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cannot compute the hardware id: Resource temporarily unavailable");
  EXPECT_FALSE(worker_started);
  EXPECT_FALSE(log.contains("[hardware] id="));
}

TEST(Startup, HousekeepingComesRightAfterTheStartUpLine) {
  const testing::LogCapture log("quillfen_client=info");
  FakeStartup startup;
  auto parts = startup.parts();
  // Housekeeping logs here, so this line must sit right after the version line, ahead of the
  // shell.
  parts.housekeeping = [](const shell::AppContext&) { log::info(log::kRootTarget, "[quillfen] tidying"); };
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(run_app(std::move(parts)), 0);
  ::testing::internal::GetCapturedStderr();
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("[quillfen] v1.1.0 starting up"));
  EXPECT_THAT(lines[1], HasSubstr("[quillfen] tidying"));
  EXPECT_TRUE(default_startup_parts().housekeeping) << "the real start-up has its housekeeping";
}

// A start while another copy of the program runs ends with code 0 before it tidies anything of that copy's
// data folder or opens a window; the one copy goes on as usual.
TEST(Startup, AStartWhileAnotherCopyRunsEndsWithZeroBeforeTouchingAnything) {
  const testing::LogCapture log(std::nullopt);
  // With claimed false, run_app returns 0 even though the shell would answer 7, and neither
  // housekeeping nor the shell runs. With claimed true, the code is 7 after one tidy and one shell
  // call.
  for (const bool claimed : {false, true}) {
    FakeStartup startup;
    startup.shell_answer = 7;
    auto parts = startup.parts();
    std::string claimed_for;
    parts.claim_instance = [&](const shell::AppContext& context) {
      claimed_for = std::string(context.main_window.title);
      return claimed;
    };
    int tidied = 0;
    parts.housekeeping = [&](const shell::AppContext&) { ++tidied; };
    ::testing::internal::CaptureStderr();
    const int code = run_app(std::move(parts));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(claimed_for, "fake window") << "the claim is made for the built configuration";
    EXPECT_EQ(code, claimed ? 7 : 0);
    EXPECT_EQ(tidied, claimed ? 1 : 0);
    EXPECT_EQ(startup.shell_calls, claimed ? 1 : 0);
  }
  EXPECT_TRUE(default_startup_parts().claim_instance) << "the real start-up claims the one instance";
}

TEST(SetupRoutine, KnowsTheSevenWorkersInStartOrder) {
  std::vector<std::string_view> names;
  // The real worker list must name all seven workers in exactly this start order.
  for (const auto& worker : default_setup_parts().workers) names.push_back(worker.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"device_auth_bootstrap", "heartbeat_loop", "update_check_loop",
                                                  "guardian_loop", "task_poll_loop", "popup_guard_loop",
                                                  "refresh_security_intel"}));
}

// The moment of a quit from the tray: hit reports are on their way on detached threads, each reading the
// sealed login and waiting on a slow cloud, when the main thread ends the process.
[[noreturn]] void quit_while_reports_run(std::chrono::milliseconds after) {
  // Reports run on detached threads, so nothing joins them and they are still busy when
  // end_process is called.
  reputation::replace_background_starter([](std::function<void()> work) { std::thread(std::move(work)).detach(); });
  for (int i = 0; i < 4; ++i) {
    reputation::start_in_background([] {
      // The endless loop keeps every thread inside report_intel_hits, reading the login and
      // waiting on the cloud, at the moment of the quit.
      for (;;) {
        reputation::report_intel_hits(
            {reputation::IntelHit{.keyword = "hao123", .object_type = "process", .object_name = "hao123.exe"}});
      }
    });
  }
  std::this_thread::sleep_for(after);
  // Being [[noreturn]], this must end the process here with code 0 whatever the report threads are
  // doing.
  end_process(0);
}

// Each round forks this process at the quit; the reports go to this process's stand-in cloud.
TEST(ProcessEnd, AQuitWhileReportThreadsRunEndsWithItsCodeEveryTime) {
  testing::TempDataFolder data;
  testing::StandInCloud cloud;
  // Each hits POST gets a 200 after 2 ms, so some reports are always in flight when the quit
  // comes.
  cloud.script("POST", "/api/home/security-intel/hits", {{.status = 200, .delay = std::chrono::milliseconds(2)}});
  const testing::ScopedCloudHost host{cloud.base_url()};
  hardware::cache_fingerprint(hardware::HardwareFingerprint{.id = testing::kSampleHardwareId});
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // The stored login is valid from now until 86400 seconds later, so the reports are sent rather
  // than refused.
  ASSERT_TRUE(testing::store_login(testing::sample_login(now.count(), now.count() + 86400)));
  for (int round = 0; round < 50; ++round) {
    // round % 10 * 3 gives quit delays of 0, 3, ... 27 ms, each used five times over 50 rounds.
    // EXPECT_EXIT forks for each round, and "" accepts any stderr.
    EXPECT_EXIT(quit_while_reports_run(std::chrono::milliseconds(round % 10 * 3)), ::testing::ExitedWithCode(0), "")
        << "round " << round;
  }
}

}  // namespace
}  // namespace quillfen

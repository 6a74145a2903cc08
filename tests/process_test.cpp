// The runner of child programs, run for real against the stand-in programs of tests/fixtures/bin.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/comes_true.h"
#include "support/processes.h"
#include "support/stand_in_programs.h"

namespace quillfen::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::child_processes;
using testing::process_state;

using testing::read_file;

// Runs a program through the real host with a generous default limit, so only the timeout test
// depends on timing.
std::expected<RunOutcome, RunFailure> run(std::string program, std::vector<std::string> arguments,
                                          std::chrono::milliseconds limit = 20s) {
  return host().run(RunRequest{.program = std::move(program), .arguments = std::move(arguments), .time_limit = limit});
}

class Run : public ::testing::Test {
 protected:
  testing::StandInPath path_;
};

TEST(SignedExitCode, ReadsCodesFromTwoToThe31OnAsNegative) {
  // The unsigned code is reinterpreted as two's complement. Values from 0x80000000 up become
  // negative, e.g. 0xFFFFFFFF gives -1 and 0x80000000 gives INT32_MIN.
  const std::pair<std::uint32_t, std::int32_t> cases[] = {
      {0, 0},
      {1, 1},
      {0x7FFFFFFF, 2147483647},
      {0x80000000, -2147483647 - 1},
      {0xC0000005, -1073741819},
      {0xFFFFFFFF, -1},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(signed_exit_code(code), expected) << code;
}

TEST_F(Run, GivesTheExitCodeAndBothStreamsAsBytes) {
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
    std::string err;
    std::int32_t exit_code;
  };
  // The second case emits a 0xFF byte, an embedded NUL and a CRLF: six bytes that must come back
  // unchanged, with no decoding and no newline translation.
  const Case cases[] = {
      {{"out", "err", "0"}, "out", "err", 0},
      {{R"(a\0377\0b\r\n)", "", "1"}, std::string("a\xFF\0b\r\n", 6), "", 1},
      {{"", "warning\n", "255"}, "", "warning\n", 255},
  };
  for (const auto& c : cases) {
    const auto outcome = run("emit", c.arguments);
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_EQ(outcome->standard_output, c.out);
    EXPECT_EQ(outcome->standard_error, c.err);
    EXPECT_EQ(outcome->exit_code, c.exit_code);
    EXPECT_FALSE(outcome->output_truncated);
  }

  const auto killed = run("end-by-signal", {"TERM"});
  ASSERT_TRUE(killed) << killed.error().text;
  // A child ended by a signal reports the negated signal number as its exit code, so it cannot be
  // mistaken for a normal exit.
  EXPECT_EQ(killed->exit_code, -SIGTERM);
}

TEST_F(Run, PassesEachArgumentAsOneExactlyAsGiven) {
  // These arguments hold spaces, quotes, shell metacharacters, an empty string, a newline and a
  // leading dash. Each must arrive unchanged as one argument, so no shell parsing or requoting may
  // happen between the request and the child.
  const std::vector<std::string> arguments = {
      "two words", R"(say "hi" it's)", "a; rm -rf ~", "",
      "$HOME `id` *", "line\nbreak", "-Command", R"(\\server\share)",
  };
  const auto outcome = run("print-args", arguments);
  ASSERT_TRUE(outcome) << outcome.error().text;
  std::vector<std::string> received;
  std::string rest = outcome->standard_output;
  // print-args ends each argument with a NUL. Splitting on NUL rebuilds the list, and an empty
  // remainder shows that the last argument was terminated too.
  for (auto end = rest.find('\0'); end != std::string::npos; end = rest.find('\0')) {
    received.push_back(rest.substr(0, end));
    rest.erase(0, end + 1);
  }
  EXPECT_EQ(rest, "");
  EXPECT_EQ(received, arguments);
}

TEST_F(Run, SetsTheExtraEnvironmentInTheChildOnly) {
  ::setenv("KELP_RUN_SHARED", "parent", 1);
  ::unsetenv("KELP_RUN_EXTRA");
  // KELP_RUN_EXTRA is given twice and the later value wins. The extra entry for KELP_RUN_SHARED
  // overrides the inherited one, and the parent's own environment is left as it was.
  const auto outcome = host().run(RunRequest{
      .program = "print-env",
      .arguments = {"KELP_RUN_SHARED", "KELP_RUN_EXTRA", "KELP_RUN_UNSET"},
      .extra_environment = {{"KELP_RUN_EXTRA", "first"}, {"KELP_RUN_SHARED", "child"}, {"KELP_RUN_EXTRA", "a b=c"}},
      .time_limit = 20s,
  });
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(outcome->standard_output, "KELP_RUN_SHARED=child\nKELP_RUN_EXTRA=a b=c\nKELP_RUN_UNSET unset\n");
  EXPECT_STREQ(std::getenv("KELP_RUN_SHARED"), "parent");
  EXPECT_EQ(std::getenv("KELP_RUN_EXTRA"), nullptr);
  ::unsetenv("KELP_RUN_SHARED");
}

TEST_F(Run, GivesAnEmptyStandardInputAndNoOtherDescriptor) {
  const int inheritable = ::open("/dev/null", O_RDONLY);  // no close-on-exec, as a careless library opens one
  ASSERT_GE(inheritable, 0);
  const auto outcome = run("inspect-descriptors", {std::to_string(inheritable)});
  ::close(inheritable);
  ASSERT_TRUE(outcome) << outcome.error().text;
  // Standard input is /dev/null, and the descriptor opened above without close-on-exec is not open
  // in the child.
  EXPECT_EQ(outcome->standard_output, "stdin /dev/null\nfd " + std::to_string(inheritable) + " closed\n");
}

TEST_F(Run, StopsAChildThatNeverEndsTogetherWithItsChildren) {
  // The file name carries this process's id so concurrent test runs do not share it. It is removed
  // first so a stale file cannot pass for this grandchild's pid.
  const fs::path pid_file = fs::temp_directory_path() / ("quillfen-hang-" + std::to_string(::getpid()));
  fs::remove(pid_file);
  // This snapshot of the current children is compared afterwards to show that the stopped child
  // was also reaped.
  const auto before = child_processes();

  const auto outcome = host().run(RunRequest{
      .program = "hang",
      .extra_environment = {{"STAND_IN_PID_FILE", pid_file.string()}},
      .time_limit = 1s,
  });
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().stopped_at_limit);
  // The failure text names the program and states the limit in whole seconds.
  EXPECT_EQ(outcome.error().text, "hang was stopped after 1 s, its time limit");
  EXPECT_EQ(child_processes(), before) << "the child is reaped";

  const std::string written = read_file(pid_file);
  fs::remove(pid_file);
  ASSERT_FALSE(written.empty()) << "the stand-in started its own child";
  const int grandchild = std::stoi(written);
  // The kill is delivered at once; the grandchild's end is then only a matter of scheduling.
  auto state = process_state(grandchild);
  testing::comes_true([&] {
    state = process_state(grandchild);
    return !state || *state == 'Z';
  });
  EXPECT_TRUE(!state || *state == 'Z') << "the child's own child still runs";
  // A grandchild that survives is killed here so a failing run does not leave a stray process
  // behind.
  if (state && *state != 'Z') ::kill(grandchild, SIGKILL);
}

TEST_F(Run, GivesTheSystemsTextWhenTheProgramCannotStart) {
  // A bare name and a full path to a missing program both give the system's error text, as does a
  // file without execute permission. None of these counts as stopped at the limit.
  const std::pair<std::string, std::string> cases[] = {
      {"no-such-program", "No such file or directory"},
      {(testing::stand_in_programs_folder() / "no-such-program").string(), "No such file or directory"},
      {"not-executable", "Permission denied"},
  };
  for (const auto& [program, text] : cases) {
    const auto outcome = run(program, {});
    ASSERT_FALSE(outcome) << program;
    EXPECT_FALSE(outcome.error().stopped_at_limit);
    EXPECT_EQ(outcome.error().text, text) << program;
  }
}

TEST_F(Run, RefusesARequestItCannotPassOnFaithfully) {
  // Each malformed request gets its own refusal text without running anything: no time limit, an
  // empty program, an argument with a NUL that cannot pass through a C string, and an environment
  // name holding "=".
  const std::pair<RunRequest, std::string> cases[] = {
      {{.program = "emit"}, "no time limit given for emit"},
      {{.program = "", .time_limit = 1s}, "no program given"},
      {{.program = "emit", .arguments = {std::string("a\0b", 3)}, .time_limit = 1s},
       "an argument for emit holds a NUL byte"},
      {{.program = "emit", .extra_environment = {{"A=B", "c"}}, .time_limit = 1s},
       "\"A=B\" cannot be set in the environment of emit"},
  };
  for (const auto& [request, text] : cases) {
    const auto outcome = host().run(request);
    ASSERT_FALSE(outcome) << text;
    EXPECT_EQ(outcome.error().text, text);
  }
}

// The unit tests are confined to the stand-ins: a real tool is refused, however it is named.
TEST_F(Run, RefusesEveryProgramOutsideTheStandInFolder) {
  const fs::path marker = fs::temp_directory_path() / ("quillfen-touched-" + std::to_string(::getpid()));
  fs::remove(marker);
  const std::string escape =
      (testing::stand_in_programs_folder() / "../../../../../../../../../../usr/bin/touch").string();
  for (const std::string program : {"touch", "/usr/bin/touch", escape.c_str()}) {
    const auto outcome = run(program, {marker.string()});
    ASSERT_FALSE(outcome) << program;
    EXPECT_THAT(outcome.error().text, StartsWith("refused to start "));
    EXPECT_THAT(outcome.error().text, HasSubstr("touch: only the stand-in programs in "));
  }
  // The marker that touch would create must not exist, which shows that none of the three forms
  // actually ran.
  EXPECT_FALSE(fs::exists(marker)) << "a real tool ran";
  fs::remove(marker);
}

TEST_F(Run, KeepsReadingPastTheBoundSoTheChildNeverBlocks) {
  // flood writes 1 MiB past the capture bound. Standard output is cut at exactly kMaxCapturedBytes
  // and flagged as truncated. The child still reaches its own exit code 3 and its final stderr
  // line, which shows the pipe kept being drained past the bound.
  const auto outcome = run("flood", {std::to_string(kMaxCapturedBytes + 1024 * 1024)});
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(outcome->exit_code, 3);
  EXPECT_EQ(outcome->standard_output.size(), kMaxCapturedBytes);
  EXPECT_TRUE(outcome->output_truncated);
  EXPECT_EQ(outcome->standard_error, "done\n");
}

}  // namespace
}  // namespace quillfen::platform

/*
 * Tests the logging module through its public functions: parse_filter turns a directive string
 * into a filter plus a list of problems, a Logger applies that filter and hands each formatted
 * line to a sink callback, and the process-wide logger is swapped with install and replace.
 * Table-driven cases pin the filter grammar, while layout tests capture lines through a lambda
 * sink to check the timestamp, padded level, colour codes and escaping. The stderr test points
 * descriptor 2 at a file so real writes from several threads can be read back and counted. The
 * install test takes out and then puts back the process logger, so other tests keep theirs.
 */
#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace quillfen::log {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// ---- the filter grammar ----

struct Expectation {
  // One query against the parsed filter: whether a message at this level from this target should
  // pass.
  Level level;
  std::string target;
  bool enabled;
};

struct FilterCase {
  std::string name;
  // nullopt stands for an unset setting, which is distinct from an empty string; the table
  // requires both to give errors-only.
  std::optional<std::string> spec;
  std::vector<Expectation> expectations;
  // Number of malformed pieces parse_filter must report; the filter built from the remaining
  // pieces is still checked against the expectations.
  std::size_t problems = 0;
};

// gtest calls this overload when a parameter must be printed, so a failure shows the case name
// instead of a dump of the struct.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class FilterGrammar : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterGrammar, EnablesExactlyWhatTheDirectivesSay) {
  const auto& c = GetParam();
  // Maps the optional string to an optional string_view, so an unset spec reaches parse_filter as
  // nullopt rather than as an empty view.
  const auto parsed = parse_filter(c.spec ? std::optional<std::string_view>(*c.spec) : std::nullopt);
  // The problem list is printed on mismatch so the unexpected or missing problem text is visible.
  EXPECT_EQ(parsed.problems.size(), c.problems) << ::testing::PrintToString(parsed.problems);
  for (const auto& e : c.expectations) {
    EXPECT_EQ(parsed.filter.enabled(e.level, e.target), e.enabled)
        << level_name(e.level) << " from " << e.target;
  }
}

// The fallback when no usable directive exists: Error passes for every target, and nothing lower
// passes for any.
const std::vector<Expectation> kErrorsOnlyEverywhere = {
    {Level::Error, "quillfen_client", true},
    {Level::Error, "quillfen_client::guardian", true},
    {Level::Error, "some_library::io", true},
    {Level::Warn, "quillfen_client", false},
    {Level::Warn, "some_library::io", false},
    {Level::Trace, "quillfen_client::guardian", false},
};

// The cases show the rules. A bare level covers every target. With only module directives, an
// uncovered target gets nothing, not even Error. The longest matching prefix decides whatever the
// order, and the later of two equal directives wins. Prefixes match whole "::" segments only. Bad
// pieces are skipped and counted while the rest still apply. The trailing lambda names each
// instance after its case, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Log, FilterGrammar,
    ::testing::Values(
        FilterCase{"Unset", std::nullopt, kErrorsOnlyEverywhere},
        FilterCase{"Empty", "", kErrorsOnlyEverywhere},
        FilterCase{"OnlyCommasAndBlanks", " , ,", kErrorsOnlyEverywhere},
        FilterCase{"LevelAloneCoversEveryTarget",
                   "info",
                   {{Level::Info, "quillfen_client", true},
                    {Level::Info, "some_library", true},
                    {Level::Warn, "quillfen_client::shell", true},
                    {Level::Debug, "quillfen_client", false},
                    {Level::Debug, "some_library", false}}},
        FilterCase{"LongestPrefixWins",
                   "quillfen_client=warn,quillfen_client::guardian=trace",
                   {{Level::Warn, "quillfen_client", true},
                    {Level::Info, "quillfen_client", false},
                    {Level::Info, "quillfen_client::shell", false},
                    {Level::Trace, "quillfen_client::guardian", true},
                    {Level::Trace, "quillfen_client::guardian::scan", true},
                    // No directive covers another program's target.
                    {Level::Error, "some_library", false}}},
        FilterCase{"LongestPrefixWinsWhateverTheOrder",
                   "quillfen_client::guardian=trace,quillfen_client=warn",
                   {{Level::Trace, "quillfen_client::guardian", true},
                    {Level::Info, "quillfen_client::shell", false},
                    {Level::Warn, "quillfen_client::shell", true}}},
        FilterCase{"ModulePrefixOverridesLevelAlone",
                   "debug,quillfen_client::shell=error",
                   {{Level::Debug, "quillfen_client", true},
                    {Level::Warn, "quillfen_client::shell", false},
                    {Level::Error, "quillfen_client::shell", true}}},
        FilterCase{"PrefixMatchesWholeSegmentsOnly",
                   "quillfen_client::guard=debug",
                   {{Level::Debug, "quillfen_client::guard", true},
                    {Level::Debug, "quillfen_client::guard::inner", true},
                    {Level::Error, "quillfen_client::guardian", false},
                    {Level::Error, "quillfen_client::guard_x", false},
                    {Level::Error, "quillfen_client", false}}},
        FilterCase{"RootPrefixDoesNotCoverLongerCrateName",
                   "quillfen_client=trace",
                   {{Level::Trace, "quillfen_client", true},
                    {Level::Error, "quillfen_client_extra", false},
                    {Level::Error, "quillfen_client:", false}}},
        FilterCase{"LaterEqualDirectiveWins",
                   "quillfen_client=trace,quillfen_client=error,warn,info",
                   {{Level::Error, "quillfen_client::shell", true},
                    {Level::Warn, "quillfen_client::shell", false},
                    {Level::Info, "other", true},
                    {Level::Debug, "other", false}}},
        FilterCase{"LevelsAreCaseInsensitive",
                   "WARN,quillfen_client=Debug",
                   {{Level::Debug, "quillfen_client", true},
                    {Level::Trace, "quillfen_client", false},
                    {Level::Warn, "other", true},
                    {Level::Info, "other", false}}},
        FilterCase{"BlanksAroundPiecesAreIgnored",
                   " quillfen_client = debug , warn ",
                   {{Level::Debug, "quillfen_client", true}, {Level::Warn, "other", true}, {Level::Info, "other", false}}},
        FilterCase{"UnknownLevelIsSkippedRestStays",
                   "quillfen_client=loud,quillfen_client::shell=debug",
                   {{Level::Debug, "quillfen_client::shell", true}, {Level::Error, "quillfen_client", false}},
                   1},
        FilterCase{"UnknownBareWordIsSkippedRestStays",
                   "bogus,info",
                   {{Level::Info, "quillfen_client", true}, {Level::Debug, "quillfen_client", false}},
                   1},
        FilterCase{"NameThatIsNoModulePathIsSkipped",
                   "a b=info,quillfen_client=trace,=debug",
                   {{Level::Trace, "quillfen_client", true}, {Level::Error, "a b", false}},
                   2},
        FilterCase{"NothingUsableFallsBackToErrorsOnly", "bogus", kErrorsOnlyEverywhere, 1},
        FilterCase{"EveryMalformedPieceIsReported", "loud,x=loud,a-b=info", kErrorsOnlyEverywhere, 3}),
    [](const auto& info) { return info.param.name; });

// The problem text must quote the offending directive verbatim, so a user can find it in their
// setting.
TEST(LogFilter, ProblemTextNamesTheDirective) {
  const auto parsed = parse_filter("quillfen_client=loud,info");
  ASSERT_EQ(parsed.problems.size(), 1u);
  EXPECT_THAT(parsed.problems[0], HasSubstr("quillfen_client=loud"));
}

// ---- the message pattern ----

std::vector<std::string> write_all(const ParsedFilter& parsed, const std::vector<std::string>& messages) {
  // Collects every line the logger emits for Info messages from the root target, so
  // message-pattern filtering is judged by what reaches the sink.
  std::vector<std::string> lines;
  // Colour off keeps escape codes out of the captured text.
  const Logger logger(parsed.filter, false, [&](std::string_view line) { lines.emplace_back(line); });
  for (const auto& message : messages) logger.write(Level::Info, "quillfen_client", message);
  return lines;
}

TEST(LogFilter, MessagePatternKeepsOnlyMatchingMessages) {
  // Text after the slash is a regular expression over the message and text before it is the
  // directive list. Here the level is info everywhere and the pattern is ne+dle.
  const auto parsed = parse_filter("info/ne+dle");
  EXPECT_TRUE(parsed.problems.empty());
  EXPECT_TRUE(parsed.filter.enabled(Level::Info, "quillfen_client"));
  EXPECT_FALSE(parsed.filter.enabled(Level::Debug, "quillfen_client"));

  // A partial match is enough; the pattern need not cover the whole message.
  const auto lines = write_all(parsed, {"a needle here", "haystack", "neeedle", "needl"});
  // "a needle here" and "neeedle" contain a match for ne+dle; "haystack" has none, and "needl"
  // lacks the final "dle".
  ASSERT_EQ(lines.size(), 2u);
  // "] " ends the header, so this checks that the message follows the header directly.
  EXPECT_THAT(lines[0], HasSubstr("] a needle here"));
  EXPECT_THAT(lines[1], HasSubstr("] neeedle"));
}

TEST(LogFilter, MessagePatternKeepsItsOwnSlashesAndAnchors) {
  // Only the first slash splits the spec, so the pattern keeps "/api" and its ^ anchor. Only
  // messages that start with "GET /api" pass.
  const auto parsed = parse_filter("info/^GET /api");
  EXPECT_TRUE(parsed.problems.empty());
  const auto lines = write_all(parsed, {"GET /api/home", "sent GET /api/home", "GET /other"});
  ASSERT_EQ(lines.size(), 1u);
  // The trailing newline shows the message is written unchanged and the line ends right after it.
  EXPECT_THAT(lines[0], HasSubstr("] GET /api/home\n"));
}

TEST(LogFilter, PatternWithoutDirectivesLeavesErrorsOnly) {
  // A pattern with no directives still leaves the errors-only level default.
  const auto parsed = parse_filter("/needle");
  EXPECT_TRUE(parsed.problems.empty());
  EXPECT_TRUE(parsed.filter.enabled(Level::Error, "anything"));
  EXPECT_FALSE(parsed.filter.enabled(Level::Warn, "anything"));
  // message_passes applies only the pattern, whatever the level.
  EXPECT_FALSE(parsed.filter.message_passes("hay"));
  EXPECT_TRUE(parsed.filter.message_passes("needle"));
}

TEST(LogFilter, InvalidPatternIsReportedAndFiltersNothing) {
  // The bad pattern is reported with its own text, and the directive before the slash still takes
  // effect. message_pattern stays null, so no message is dropped.
  const auto parsed = parse_filter("quillfen_client=debug/(unclosed");
  ASSERT_EQ(parsed.problems.size(), 1u);
  EXPECT_THAT(parsed.problems[0], HasSubstr("(unclosed"));
  EXPECT_EQ(parsed.filter.message_pattern, nullptr);
  EXPECT_TRUE(parsed.filter.enabled(Level::Debug, "quillfen_client::shell"));
  EXPECT_EQ(write_all(parsed, {"one", "two"}).size(), 2u);
}

// ---- colour ----

TEST(LogColor, ChoiceFromText) {
  // Any unrecognised text, the empty string included, falls back to Auto.
  const std::vector<std::pair<std::string, ColorChoice>> cases = {
      {"auto", ColorChoice::Auto},      {"always", ColorChoice::Always}, {"never", ColorChoice::Never},
      {"sometimes", ColorChoice::Auto}, {"", ColorChoice::Auto},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_color_choice(text), expected) << '"' << text << '"';
}

// ---- line layout ----

std::string one_line(bool colour, Level level, std::string_view target, std::string_view message) {
  // Formats one message under a trace filter, so no level is dropped, and returns the single line
  // the sink got. It returns an empty string only after the size expectation has already failed.
  std::vector<std::string> lines;
  const Logger logger(parse_filter("trace").filter, colour, [&](std::string_view line) { lines.emplace_back(line); });
  logger.write(level, target, message);
  EXPECT_EQ(lines.size(), 1u);
  return lines.empty() ? std::string() : lines.front();
}

TEST(LogLine, PlainLayoutCarriesTimeLevelTargetAndMessage) {
  // Layout: "[", a UTC timestamp to the second ending in Z, the level left-aligned to five
  // columns, the target, "] ", the message and a newline.
  EXPECT_THAT(one_line(false, Level::Info, "quillfen_client::shell", "window shown"),
              MatchesRegex(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z INFO  quillfen_client::shell\] )"
                           R"(window shown)"
                           "\n"));
  for (const Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    const auto line = one_line(false, level, "t", "m");
    // {:<5} pads "INFO" to "INFO " while "ERROR" fills the width, so the target column lines up
    // for every level.
    EXPECT_THAT(line, HasSubstr(fmt::format(" {:<5} t] m\n", level_name(level))));
    // With colour off, no ESC byte may appear anywhere in the line.
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    // The first newline being the last byte proves the output is exactly one line.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line, ending in a newline";
  }
}

TEST(LogLine, ColourWrapsOnlyTheLevel) {
  std::set<std::string> codes;
  for (const Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    const auto line = one_line(true, level, "quillfen_client", "hello");
    // The first escape sequence must open the colour before the level name, and the reset must
    // follow the name.
    const auto start = line.find("\x1b[");
    const auto reset = line.find("\x1b[0m");
    ASSERT_NE(start, std::string::npos) << line;
    ASSERT_NE(reset, std::string::npos) << line;
    const auto name = line.find(level_name(level));
    EXPECT_LT(start, name);
    EXPECT_LT(name, reset);
    // The target and message come after the reset, so they are uncoloured.
    EXPECT_THAT(line.substr(reset), HasSubstr(" quillfen_client] hello\n"));
    EXPECT_TRUE(line.ends_with("hello\n"));
    // Keeps the span from ESC up to the level name for each level; five distinct spans prove every
    // level has its own colour.
    codes.insert(line.substr(start, name - start));
  }
  EXPECT_EQ(codes.size(), 5u) << "each level has its own colour";
}

TEST(LogLine, OutsideTextCannotForgeALineOrSteerTheTerminal) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"get_login_state\n[2026-12-14T00:00:00Z ERROR quillfen_client] [quillfen] fake",
       "get_login_state\\n[2026-12-14T00:00:00Z ERROR quillfen_client] [quillfen] fake"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[2J\x1b]0;title\x07", "\\u{1b}[2J\\u{1b}]0;title\\u{07}"},
      {"x\x7fy", "x\\u{7f}y"},
      {"line\u2028sep\u2029para\u0085next", "line\\u{2028}sep\\u{2029}para\\u{85}next"},
      {"bad \xff\xc3 bytes", "bad \\xff\\xc3 bytes"},
      {"设备 ✓ stays", "设备 ✓ stays"},
      {"C:\\path\\file", "C:\\path\\file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_text(c.text), c.written);
    const auto line = one_line(false, Level::Warn, "quillfen_client::shell", c.text);
    // The escaped text must end the line exactly as escape_text produced it, so the logger and
    // escape_text agree.
    EXPECT_TRUE(line.ends_with(c.written + "\n")) << line;
    // No raw newline may survive, so a message cannot start a second, forged entry.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

TEST(LogLine, ProcessLoggerAppliesTheFilterBeforeWriting) {
  // Lines written through the free functions are captured under the given filter spec.
  testing::LogCapture capture("quillfen_client=warn");
  info(kRootTarget, "quiet {}", 1);
  warn(kRootTarget, "loud {}", 2);
  // No directive covers this target, so even an error from it is dropped.
  error("other_program", "elsewhere");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The info call falls below the warn threshold, so only the warning remains, with its argument
  // formatted in.
  EXPECT_THAT(lines[0], HasSubstr("WARN  quillfen_client] loud 2\n"));
}

// ---- standard error ----

// Points file descriptor 2 at a temporary file for its lifetime.
class StderrToFile {
 public:
  // The file name carries the process id, so test processes running at the same time do not share
  // a file.
  StderrToFile() : path_(std::filesystem::temp_directory_path() / fmt::format("quillfen-log-{}", ::getpid())) {
    // Flushes pending stdio output so it reaches the real standard error before the swap.
    std::fflush(stderr);
    // Keeps a duplicate of the original descriptor so restore can put it back.
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Either failure throws before descriptor 2 is touched.
    if (saved_ < 0 || fd < 0) throw std::runtime_error("cannot redirect standard error");
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Restores even when finish was never called, then deletes the temporary file.
  ~StderrToFile() {
    restore();
    std::filesystem::remove(path_);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

  // Restores first, so buffered output is flushed into the file and descriptor 2 is released, then
  // reads the whole file in binary mode.
  std::string finish() {
    restore();
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return std::move(content).str();
  }

 private:
  // Safe to call twice: saved_ is set to -1 once done, so both finish and the destructor may call
  // it.
  void restore() {
    if (saved_ < 0) return;
    // Flushes so text still buffered goes to the file rather than to the restored descriptor.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  std::filesystem::path path_;
  // -1 means no redirect is active.
  int saved_ = -1;
};

TEST(LogStderr, LinesFromManyThreadsArriveWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  // 180 bytes of padding make each line long enough that interleaved writes from different threads
  // would show up as torn lines.
  const std::string padding(180, 'x');

  std::string written;
  {
    StderrToFile redirect;
    // stderr_sink writes to descriptor 2, which now points at the temporary file.
    const Logger logger(parse_filter("trace").filter, false, stderr_sink());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) logger.write(Level::Debug, "quillfen_client::worker", fmt::format("{}:{} {}", t, i, padding));
      });
    }
    for (auto& thread : threads) thread.join();
    // Read inside the block, before the destructor deletes the file.
    written = redirect.finish();
  }

  ASSERT_TRUE(written.ends_with('\n'));
  std::set<std::pair<int, int>> seen;
  std::istringstream lines(written);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const auto end = " DEBUG quillfen_client::worker] ";
    const auto at = line.find(end);
    ASSERT_NE(at, std::string::npos) << line;
    // Each line must start at its own "[" and contain the full header, or a write was split or
    // merged.
    ASSERT_EQ(line.find('['), 0u) << line;
    int t = -1;
    int i = -1;
    char rest[200] = {};
    // %199s fits rest[200] with its terminator and reads the whole padding, which has no spaces.
    ASSERT_EQ(std::sscanf(line.c_str() + at + std::strlen(end), "%d:%d %199s", &t, &i, rest), 3) << line;
    EXPECT_EQ(rest, padding) << line;
    // Rejecting duplicates, together with the total count, proves every (thread, index) pair
    // arrived exactly once.
    EXPECT_TRUE(seen.emplace(t, i).second) << "line twice: " << line;
  }
  // 8 threads times 400 lines gives 3200 lines.
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

// ---- installing the process logger ----

TEST(LogInstall, SecondInstallIsDroppedAndTheFirstStays) {
  // Takes out whatever process logger is in place, leaving none, so the first install below can
  // succeed; it goes back at the end.
  Logger* const before = replace(nullptr);
  std::vector<std::string> first_lines;
  std::vector<std::string> second_lines;
  auto first = std::make_unique<Logger>(parse_filter("trace").filter, false,
                                        [&](std::string_view line) { first_lines.emplace_back(line); });
  Logger* const first_raw = first.get();

  // install succeeds only while no logger is in place.
  const bool installed = install(std::move(first));
  // The second install is refused, and the Logger it was given is dropped without ever being used.
  const bool reinstalled = install(std::make_unique<Logger>(
      parse_filter("trace").filter, false, [&](std::string_view line) { second_lines.emplace_back(line); }));
  // The free function goes through the process logger, so only the first logger's sink should see
  // this line.
  error(kRootTarget, "who hears this");

  // Take the installed logger back out and put back whatever was there.
  const std::unique_ptr<Logger> reclaimed(replace(before));

  EXPECT_TRUE(installed);
  EXPECT_FALSE(reinstalled);
  // replace returned the pointer of the first logger, which shows install kept it and hands
  // ownership back to the caller here.
  EXPECT_EQ(reclaimed.get(), first_raw);
  EXPECT_EQ(first_lines.size(), 1u);
  EXPECT_TRUE(second_lines.empty());
}

}  // namespace
}  // namespace quillfen::log

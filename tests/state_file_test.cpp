/*
 * Tests the state-file module: named files written to and read from a data folder beneath the
 * platform's local app-data folder, whole-file replacement, the limits read accepts, warnings for
 * damaged records, removal of leftover temporaries, the pretty JSON layout, and how the platform
 * folder is derived from XDG_DATA_HOME and HOME. Each fixture test gets its own TempDataFolder,
 * and some swap the platform host through ScopedHost to redirect or fail known_folder. Failures
 * are provoked with real filesystem obstacles: a folder where a file should be, a file where the
 * data folder should be, a FIFO, and a file-size rlimit.
 */
#include "state_file.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/record.h"
#include "platform/platform.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace quillfen::state_file {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Lists the entries directly in the folder, so any temporary left behind makes the set comparisons
// fail; directory_iterator throws if the folder is missing.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Reads in binary mode, so the bytes on disk can be compared with what was written without relying
// on read() and without newline translation.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StateFile : public ::testing::Test {
 protected:
  testing::TempDataFolder temp;
};

TEST_F(StateFile, WritesAndReadsBackExactBytes) {
  // Fills 1 MiB with i*131 % 251, so the bytes vary and include zeros: for example i=2 gives 262 %
  // 251 = 11.
  std::string big(1 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty.json", ""},
      {"text.json", R"({"token":"abc"})"},
      {"binary.bin", std::string("a\0b\r\n\xff\xfe\n", 8)},
      {"big.bin", big},
  };
  for (const auto& [name, bytes] : cases) {
    ASSERT_TRUE(write(name, bytes).has_value()) << name;
    const auto back = read(name);
    ASSERT_TRUE(back.has_value()) << name;
    EXPECT_EQ(*back, bytes) << name;
    EXPECT_EQ(slurp(temp.data_folder() / name), bytes) << name;
  }
}

TEST_F(StateFile, DataFolderIsCreatedBelowThePlatformFolder) {
  // The data folder does not exist until data_folder() is first asked for it, which creates it.
  ASSERT_FALSE(fs::exists(temp.base() / "quillfen"));
  const auto folder = data_folder();
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(*folder, temp.base() / "quillfen");
  EXPECT_TRUE(fs::is_directory(*folder));

  // Writing into a folder that was removed in the meantime creates it again.
  fs::remove_all(*folder);
  ASSERT_TRUE(write("state.json", "{}").has_value());
  EXPECT_EQ(slurp(temp.base() / "quillfen" / "state.json"), "{}");
}

TEST_F(StateFile, DataFolderBelowAFolderThatDoesNotExistYet) {
  // known_folder is redirected to two levels that do not exist yet, so write must create every
  // missing level before it can place the file.
  const platform::ScopedHost host([&] {
    auto h = platform::real_host();
    h.known_folder = [&](platform::KnownFolder) -> std::expected<fs::path, std::string> {
      return temp.base() / "deep" / "er";
    };
    return h;
  }());
  ASSERT_TRUE(write("state.json", "x").has_value());
  EXPECT_EQ(slurp(temp.base() / "deep" / "er" / "quillfen" / "state.json"), "x");
}

TEST_F(StateFile, NoPlatformFolderIsReported) {
  // When known_folder fails, write returns that failure's text as its error, while read simply
  // gives nothing.
  const platform::ScopedHost host([] {
    auto h = platform::real_host();
    h.known_folder = [](platform::KnownFolder) -> std::expected<fs::path, std::string> {
      return std::unexpected(std::string("no home folder"));
    };
    return h;
  }());
  const auto written = write("state.json", "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error(), HasSubstr("no home folder"));
  EXPECT_EQ(read("state.json"), std::nullopt);
}

TEST_F(StateFile, RewriteReplacesWholeContentAndLeavesNoTemporaries) {
  // Writing 5000 bytes and then 5 must leave exactly the 5; writing in place would leave the 4995
  // 'a's behind. The name check below shows that no temporary is left.
  ASSERT_TRUE(write("state.json", std::string(5000, 'a')).has_value());
  ASSERT_TRUE(write("state.json", "short").has_value());
  ASSERT_TRUE(write("other.json", "o").has_value());
  EXPECT_EQ(read("state.json"), "short");
  EXPECT_EQ(names_in(temp.data_folder()), (std::set<std::string>{"state.json", "other.json"}));
}

TEST_F(StateFile, ReadOfMissingFileIsNothing) {
  // The first read runs before the data folder exists and the second after a write has created it;
  // both give nothing.
  EXPECT_EQ(read("missing.json"), std::nullopt);
  ASSERT_TRUE(write("present.json", "p").has_value());
  EXPECT_EQ(read("missing.json"), std::nullopt);
}

TEST_F(StateFile, WriteOverAFolderFailsAndKeepsIt) {
  // A folder named like the state file, with a file inside: the write must fail, name the path,
  // leave the folder's contents alone, and leave no temporary beside it.
  fs::create_directories(temp.data_folder() / "state.json");
  std::ofstream(temp.data_folder() / "state.json" / "inside") << "kept";

  const auto written = write("state.json", "new");
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error(), HasSubstr("state.json"));
  EXPECT_EQ(slurp(temp.data_folder() / "state.json" / "inside"), "kept");
  EXPECT_EQ(names_in(temp.data_folder()), std::set<std::string>{"state.json"});
  EXPECT_EQ(read("state.json"), std::nullopt) << "a folder is no state file";
}

TEST_F(StateFile, DataFolderPathTakenByAFileFailsEveryAccess) {
  // A regular file sits where the data folder belongs, so creating the folder fails for
  // data_folder, write and read alike, and the file itself stays untouched.
  std::ofstream(temp.base() / "quillfen") << "not a folder";

  EXPECT_FALSE(data_folder().has_value());
  const auto written = write("state.json", "new");
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error(), HasSubstr("quillfen"));
  EXPECT_EQ(read("state.json"), std::nullopt);
  EXPECT_EQ(slurp(temp.base() / "quillfen"), "not a folder");
}

// Limits the size of files this process may write for its lifetime, so that a write fails halfway
// with EFBIG (the signal the kernel sends alongside is ignored meanwhile).
class FileSizeLimit {
 public:
  // The signal is ignored before the limit is lowered, so a write that crosses the limit fails
  // with EFBIG and the process is not terminated by the default SIGXFSZ action.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit is lowered and the hard limit is kept, so the destructor can raise it
    // back without privilege.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit is restored before the handler, so SIGXFSZ stays ignored for as long as the lowered
  // limit applies.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = nullptr;
};

TEST_F(StateFile, WriteThatFailsHalfwayKeepsTheOldContent) {
  const std::string old_content = R"({"version":1})";
  ASSERT_TRUE(write("state.json", old_content).has_value());

  std::expected<void, std::string> written;
  {
    // A 64 KiB write under a 4096-byte limit fails partway. The block ends the limit before any
    // assertion, so the test's later writes and the framework's output are not limited.
    const FileSizeLimit limit(4096);
    written = write("state.json", std::string(64 * 1024, 'n'));
  }
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error(), HasSubstr("state.json"));
  // The old bytes survive the failed write, and the name check shows that the partly written data
  // left nothing beside the file.
  EXPECT_EQ(read("state.json"), old_content);
  EXPECT_EQ(names_in(temp.data_folder()), std::set<std::string>{"state.json"});
}

TEST_F(StateFile, OnlyRegularFilesWithinTheBoundAreRead) {
  const fs::path folder = temp.data_folder();
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo((folder / "pipe.json").c_str(), 0600), 0);  // a reader that blocked would hang here
  fs::create_directories(folder / "folder.json");
  // One byte over kMaxStateFileBytes; the expected reason below, "4194304", is that bound's value.
  std::ofstream(folder / "big.json") << std::string(kMaxStateFileBytes + 1, ' ');
  // 1001 bytes exceeds a bound of 1000 but is accepted at a bound of exactly 1001, as the last
  // check shows: the bound is inclusive.
  std::ofstream(folder / "small.json") << std::string(1001, ' ');

  testing::LogCapture log("warn");
  const struct {
    const char* name;
    std::size_t bound;
    const char* reason;
  } cases[] = {
      {"pipe.json", kMaxStateFileBytes, "it is not a regular file"},
      {"folder.json", kMaxStateFileBytes, "it is not a regular file"},
      {"big.json", kMaxStateFileBytes, "more than the 4194304 allowed"},
      {"small.json", 1000, "more than the 1000 allowed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.name, c.bound), std::nullopt) << c.name;
    // Each rejected file logs one warning that starts with this prefix naming the file, followed
    // by the reason.
    EXPECT_TRUE(log.contains(fmt::format("[state_file] {} cannot be used, its default applies: ", c.name))) << c.name;
    EXPECT_TRUE(log.contains(c.reason)) << c.name;
  }
  EXPECT_EQ(read("small.json", 1001), std::string(1001, ' '));
}

struct Sample {
  std::int64_t version = 0;
};
// Describes Sample to the json layer with "version" required, which lets read_record<Sample> parse
// it.
constexpr auto json_record(const Sample*) { return json::record<Sample>("Sample", json::required("version", &Sample::version)); }

TEST_F(StateFile, ADamagedFileIsWarnedOnceUntilItReadsAgain) {
  testing::LogCapture log("warn");
  const auto warnings = [&] { return log.lines().size(); };
  // The truncated JSON is read twice but warned about once; a good read in between lets the next
  // damage (here "[]", which is not an object) warn again.
  ASSERT_TRUE(write("sample.json", "{\"version\":").has_value());
  EXPECT_FALSE(read_record<Sample>("sample.json"));
  EXPECT_FALSE(read_record<Sample>("sample.json"));
  EXPECT_EQ(warnings(), 1u);

  ASSERT_TRUE(write("sample.json", R"({"version":2})").has_value());
  EXPECT_EQ(read_record<Sample>("sample.json")->version, 2);
  ASSERT_TRUE(write("sample.json", "[]").has_value());
  EXPECT_FALSE(read_record<Sample>("sample.json"));
  EXPECT_EQ(warnings(), 2u) << "damaged again after it was read: warned again";
  EXPECT_FALSE(read_record<Sample>("missing.json"));
  EXPECT_EQ(warnings(), 2u) << "a missing file is no damage";
}

TEST_F(StateFile, TemporariesOfInterruptedWritesAreRemovedAtStartUp) {
  const fs::path folder = temp.data_folder();
  fs::create_directories(folder);
  // A name is removed only when it has a leading dot, ".tmp-", and exactly six characters after
  // that. The kept names miss one of these: no leading dot, 5 characters ("short") or 8
  // ("toolong1").
  const std::set<std::string> left = {".hardware.json.tmp-Ab3xYz", ".device_token.json.tmp-000000"};
  const std::set<std::string> kept = {"hardware.json", ".hidden", "notes.tmp-abcdef", ".a.tmp-short", ".a.tmp-toolong1"};
  for (const auto& name : left) std::ofstream(folder / name) << "half";
  for (const auto& name : kept) std::ofstream(folder / name) << "kept";
  // A folder with a matching name is kept, so only files are removed; the log counts the 2 files.
  fs::create_directories(folder / ".folder.json.tmp-abcdef");

  testing::LogCapture log("info");
  remove_stale_temporaries();
  auto expected = kept;
  expected.insert(".folder.json.tmp-abcdef");
  EXPECT_EQ(names_in(folder), expected);
  EXPECT_TRUE(log.contains("[state_file] removed 2 temporary files left by interrupted writes"));
}

// ---- the record layout ----

TEST(StateFilePretty, TwoSpacesInsertionOrderNoFinalNewline) {
  // ordered_json keeps insertion order, so "zeta" comes out before "alpha" and "a" after "b"; an
  // empty object stays "{}" on one line.
  nlohmann::ordered_json record;
  record["zeta"] = 1;
  record["alpha"] = {{"b", nlohmann::ordered_json::array({1, 2})}};
  record["alpha"]["a"] = "x";
  record["empty"] = nlohmann::ordered_json::object();
  EXPECT_EQ(json::write_pretty(record),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"alpha\": {\n"
            "    \"b\": [\n"
            "      1,\n"
            "      2\n"
            "    ],\n"
            "    \"a\": \"x\"\n"
            "  },\n"
            "  \"empty\": {}\n"
            "}");
}

TEST(StateFilePretty, InvalidUtf8IsReplacedNotThrown) {
  nlohmann::ordered_json record;
  // Bytes that are not valid UTF-8 follow "ok". The check below asserts only that U+FFFD comes
  // right after "ok", not how many replacements follow.
  record["name"] = std::string("ok\xff\xc3");
  record["中文"] = "保持";
  std::string text;
  ASSERT_NO_THROW(text = json::write_pretty(record));
  EXPECT_THAT(text, HasSubstr("\"name\": \"ok\xEF\xBF\xBD"));  // U+FFFD in place of the bad bytes
  EXPECT_THAT(text, HasSubstr("\"中文\": \"保持\""));          // valid text stays as it is
  // Parsing with exceptions turned off yields a discarded value on failure, so this proves the
  // output is valid JSON.
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << text;
  EXPECT_EQ(parsed["中文"], "保持");
}

// ---- where the platform folder is ----

class ScopedEnv {
 public:
  // Saves the variable's old value (nothing if it was unset) so the destructor can restore it or
  // unset it again; name_ is only a pointer, so the name must outlive the object.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    set(value);
  }
  ~ScopedEnv() { set(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // setenv is called with overwrite set to 1, so an existing value is replaced.
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(PlatformFolder, LocalAppDataFollowsXdgThenHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> expected;  // nothing: an error
  };
  // An absolute XDG_DATA_HOME wins; a relative or empty one falls back to HOME/.local/share; a
  // HOME that is unset or empty is an error.
  const std::vector<Case> cases = {
      {"/srv/data", "/home/u", "/srv/data"},
      {"relative/data", "/home/u", "/home/u/.local/share"},  // a relative XDG folder is ignored
      {"", "/home/u", "/home/u/.local/share"},
      {std::nullopt, "/home/u", "/home/u/.local/share"},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Both variables are set anew for each case and restored at the end of each loop pass, so the
    // cases cannot affect one another.
    const ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    const ScopedEnv home("HOME", c.home);
    // Asks real_host directly, so the lookup reads the process environment that ScopedEnv just
    // changed.
    const auto folder = platform::real_host().known_folder(platform::KnownFolder::LocalAppData);
    const auto label = ::testing::PrintToString(c.xdg) + " " + ::testing::PrintToString(c.home);
    if (c.expected) {
      ASSERT_TRUE(folder.has_value()) << label;
      EXPECT_EQ(*folder, fs::path(*c.expected)) << label;
    } else {
      EXPECT_FALSE(folder.has_value()) << label;
    }
  }
}

}  // namespace
}  // namespace quillfen::state_file

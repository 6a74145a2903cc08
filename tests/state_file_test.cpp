#include "state_file.h"

#include <sys/resource.h>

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
#include "support/temp_data_folder.h"

namespace quillfen::state_file {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StateFile : public ::testing::Test {
 protected:
  testing::TempDataFolder temp;
};

TEST_F(StateFile, WritesAndReadsBackExactBytes) {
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
  ASSERT_TRUE(write("state.json", std::string(5000, 'a')).has_value());
  ASSERT_TRUE(write("state.json", "short").has_value());
  ASSERT_TRUE(write("other.json", "o").has_value());
  EXPECT_EQ(read("state.json"), "short");
  EXPECT_EQ(names_in(temp.data_folder()), (std::set<std::string>{"state.json", "other.json"}));
}

TEST_F(StateFile, ReadOfMissingFileIsNothing) {
  EXPECT_EQ(read("missing.json"), std::nullopt);
  ASSERT_TRUE(write("present.json", "p").has_value());
  EXPECT_EQ(read("missing.json"), std::nullopt);
}

TEST_F(StateFile, WriteOverAFolderFailsAndKeepsIt) {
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
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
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
    const FileSizeLimit limit(4096);
    written = write("state.json", std::string(64 * 1024, 'n'));
  }
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error(), HasSubstr("state.json"));
  EXPECT_EQ(read("state.json"), old_content);
  EXPECT_EQ(names_in(temp.data_folder()), std::set<std::string>{"state.json"});
}

// ---- the record layout ----

TEST(StateFilePretty, TwoSpacesInsertionOrderNoFinalNewline) {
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
  record["name"] = std::string("ok\xff\xc3");
  record["中文"] = "保持";
  std::string text;
  ASSERT_NO_THROW(text = json::write_pretty(record));
  EXPECT_THAT(text, HasSubstr("\"name\": \"ok\xEF\xBF\xBD"));  // U+FFFD in place of the bad bytes
  EXPECT_THAT(text, HasSubstr("\"中文\": \"保持\""));          // valid text stays as it is
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << text;
  EXPECT_EQ(parsed["中文"], "保持");
}

// ---- where the platform folder is ----

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    set(value);
  }
  ~ScopedEnv() { set(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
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
  const std::vector<Case> cases = {
      {"/srv/data", "/home/u", "/srv/data"},
      {"relative/data", "/home/u", "/home/u/.local/share"},  // a relative XDG folder is ignored
      {"", "/home/u", "/home/u/.local/share"},
      {std::nullopt, "/home/u", "/home/u/.local/share"},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    const ScopedEnv home("HOME", c.home);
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

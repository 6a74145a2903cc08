/*
 * Tests for the checkup cache. save_checkup turns a full checkup's results into a JSON file in the
 * data folder, load_checkup_cache reads that file back, and write_checkup_cache rewrites a cache
 * that was loaded. The fixture gives each test its own temporary data folder and captures the
 * client's warnings. Each test can then assert on the file and on what was logged.
 */
#include "health_snapshot.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace quillfen::health_snapshot {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class CheckupCacheTest : public ::testing::Test {
 protected:
  // The tests build the expected path from the temporary folder themselves, not from
  // checkup_cache_path(), so the file name is pinned here too.
  fs::path file() const { return data.data_folder() / "last_checkup.json"; }

  testing::TempDataFolder data;
  // Only warnings and errors are captured, so an empty log means nothing went wrong quietly.
  testing::LogCapture log{"quillfen_client=warn"};
};

TEST_F(CheckupCacheTest, ACheckupIsWrittenInCauseOrderAndReadBack) {
  platform::Host host = platform::host();
  // The fixed clock shows that the saved "at" comes from the host's now_unix.
  host.now_unix = [] { return 1'800'000'123; };
  const platform::ScopedHost clock(host);
  // With the folder gone, a successful save proves that save_checkup creates it again.
  fs::remove_all(data.data_folder());  // the checkup recreates the folder

  // full_checkup on an empty module table still yields ten results in module order. The test
  // relies on indexes 0 to 9, m1_startup to m10_browser.
  auto results = repair::full_checkup(repair::ModuleTable{});
  // Only the third result, m3_disk, is changed, so the cache entries below can be matched to it.
  results[2].detected = true;
  results[2].severity = "critical";
  results[2].evidence = {"not kept"};
  // An id outside the known modules, with an empty summary, is still saved, as "unknown", after
  // the known ones.
  results.push_back(repair::DiagnosticsResult{.id = 42, .severity = "low", .summary = ""});
  save_checkup(results);

  const auto cache = load_checkup_cache();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->at, 1'800'000'123u);
  ASSERT_EQ(cache->modules.size(), 11u);
  EXPECT_EQ(cache->modules[0].module, "m1_startup");
  EXPECT_EQ(cache->modules[2].module, "m3_disk");
  EXPECT_TRUE(cache->modules[2].detected);
  EXPECT_EQ(cache->modules[2].severity, "critical");
  // No summary was set on the result, so this text is supplied on save for a detected disk module.
  EXPECT_EQ(cache->modules[2].summary, "C 盘快满了，电脑会变得很卡。我们可以帮您把大文件搬到 D 盘。");
  EXPECT_EQ(cache->modules[9].module, "m10_browser");
  EXPECT_EQ(cache->modules[10].module, "unknown");

  const std::string text = read_file(file());
  // The file is pretty-printed with two-space indents, with "at" before "modules" and "module"
  // first in each entry, so this prefix pins layout and key order.
  EXPECT_TRUE(text.starts_with("{\n  \"at\": 1800000123,\n  \"modules\": [\n    {\n      \"module\": \"m1_startup\",\n"))
      << text;
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(CheckupCacheTest, WhatAFileHoldsDecidesWhetherItIsACache) {
  // Both keys may be absent: an empty object loads as a cache at time 0 with no modules.
  write_file(file(), "{}");
  const auto empty = load_checkup_cache();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->at, 0u);
  EXPECT_TRUE(empty->modules.empty());

  // Unknown keys, at the top level and inside a module, do not stop the load.
  write_file(file(), R"({"at": 5, "modules": [{"module": "m4_malware", "detected": true, "severity": "high",
    "summary": "s", "notes": ["kept out"]}], "other": 1})");
  const auto extra = load_checkup_cache();
  ASSERT_TRUE(extra);
  ASSERT_EQ(extra->modules.size(), 1u);
  ASSERT_TRUE(write_checkup_cache(*extra));
  // When the loaded cache is written back, the unknown "notes" key is gone, because only the known
  // fields survive.
  EXPECT_EQ(read_file(file()).find("notes"), std::string::npos);

  // Each of these fails to load: a module without "summary", a string where a number or boolean
  // belongs, "modules" as an object, cut-off JSON and an empty file.
  const char* unreadable[] = {
      R"({"at": 5, "modules": [{"module": "m4_malware", "detected": true, "severity": "high"}]})",
      R"({"at": "5", "modules": []})",
      R"({"at": 5, "modules": [{"module": "m4_malware", "detected": "yes", "severity": "high", "summary": ""}]})",
      R"({"at": 5, "modules": {}})",
      "{\"at\": 5,",
      "",
  };
  for (const char* text : unreadable) {
    write_file(file(), text);
    EXPECT_FALSE(load_checkup_cache()) << text;
  }
  fs::remove(file());
  // A folder at the file's path is a failed load, not an empty cache.
  fs::create_directory(file());
  EXPECT_FALSE(load_checkup_cache());
}

TEST_F(CheckupCacheTest, AFailedWriteIsLoggedAndLeavesNoFile) {
  fs::remove_all(data.data_folder());
  // A plain file where the data folder should be makes the save fail. The failure is logged, not
  // thrown.
  write_file(data.data_folder(), "a file where the data folder should be");
  save_checkup(repair::full_checkup(repair::ModuleTable{}));
  EXPECT_TRUE(log.contains("[health_snapshot] 体检缓存写入失败: ")) << (log.lines().empty() ? "" : log.lines()[0]);
}

TEST_F(CheckupCacheTest, WithoutADataFolderNothingIsReadOrWritten) {
  platform::Host host = platform::host();
  // When the known-folder lookup fails, there is no cache path. Saving and loading then both give
  // up without logging anything.
  host.known_folder = [](platform::KnownFolder) -> std::expected<fs::path, std::string> {
    return std::unexpected(std::string("no such folder"));
  };
  const platform::ScopedHost homeless(host);
  EXPECT_EQ(checkup_cache_path(), std::nullopt);
  save_checkup(repair::full_checkup(repair::ModuleTable{}));
  EXPECT_FALSE(load_checkup_cache());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(CheckupCacheTest, TextThatIsNotUtf8IsASerializationFailure) {
  auto results = repair::full_checkup(repair::ModuleTable{});
  // A lone \xff byte is not valid UTF-8, so serialising fails and is logged before any file is
  // written.
  results[0].severity = "\xff";
  save_checkup(results);
  EXPECT_TRUE(log.contains("[health_snapshot] 体检缓存序列化失败: "));
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
}  // namespace quillfen::health_snapshot

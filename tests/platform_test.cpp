// The process facilities of the platform layer: starting the program again after an update; large blocks
// given back once freed; the interval variables every worker reads; folder handles.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "guardian/guardian.h"
#include "platform/durable.h"
#include "platform/platform.h"
#include "security_intel.h"
#include "support/comes_true.h"
#include "support/processes.h"
#include "tasks.h"

namespace quillfen::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::read_file;

using testing::child_processes;

class Restart : public ::testing::Test {
 protected:
  Restart() : folder_(fs::temp_directory_path() / ("quillfen-restart-" + std::to_string(::getpid()))) {
    fs::create_directories(folder_);
  }
  ~Restart() override {
    remember_program(saved_file_, saved_arguments_);
    fs::remove_all(folder_);
  }

  // A program file that records which version ran, with which arguments.
  void put_program(const fs::path& path, const std::string& version) {
    const auto staging = path.string() + ".staging";
    std::ofstream(staging) << "#!/bin/sh\necho " << version << " \"$@\" > '" << (folder_ / "ran.tmp").string()
                           << "' && mv '" << (folder_ / "ran.tmp").string() << "' '" << (folder_ / "ran").string()
                           << "'\n";
    fs::permissions(staging, fs::perms::owner_all);
    fs::rename(staging, path);  // as an update replaces the file: a new file under the old name
  }

  std::string wait_for_run() {
    testing::comes_true([this] { return fs::exists(folder_ / "ran"); });
    return read_file(folder_ / "ran");
  }

  fs::path folder_;
  fs::path saved_file_ = program_file();
  std::vector<std::string> saved_arguments_ = program_arguments();
};

TEST_F(Restart, StartsTheProgramFileAsItIsNowAndLeavesNoChild) {
  const auto program = folder_ / "client";
  put_program(program, "old");
  remember_program(program, {"client", "--automation"});
  put_program(program, "new");

  const auto before = child_processes();
  const auto started = start_program_again();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(wait_for_run(), "new --automation\n");
  EXPECT_EQ(child_processes(), before) << "the new program is no child of this one, and nothing is left unreaped";
}

TEST_F(Restart, AProgramThatCannotStartIsReported) {
  remember_program(folder_ / "missing", {"missing"});
  const auto started = start_program_again();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "could not restart the program: No such file or directory");
  EXPECT_TRUE(child_processes().empty());
}

// One holder at a time (flock's locks belong to the open file, so a second open in this process is refused
// as another process's would be); the lock goes with its guard, and a moved guard keeps it.
TEST(FileLock, HasOneHolderUntilItsGuardEnds) {
  const auto folder = fs::temp_directory_path() / ("quillfen-lock-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const auto path = folder / "instance.lock";
  {
    auto first = FileLock::try_take(path);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first);
    EXPECT_EQ((fs::status(path).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    const auto second = FileLock::try_take(path);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second);

    FileLock moved = std::move(**first);
    first->reset();
    EXPECT_FALSE(*FileLock::try_take(path)) << "the moved guard still holds the lock";
  }
  const auto again = FileLock::try_take(path);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(*again) << "the lock went with its guard";
  const auto unopenable = FileLock::try_take(folder / "missing" / "instance.lock");
  ASSERT_FALSE(unopenable);
  EXPECT_NE(unopenable.error().find("No such file or directory"), std::string::npos) << unopenable.error();
  fs::remove_all(folder);
}

// Links opened in the unit tests (a top-up order opens its cashier) never reach this machine's browser: the
// confined build starts only an opener among the stand-ins, and there is none, whatever PATH offers first.
// A folder handle reaches only the entries of its own folder: no name leads out of it, by a path or by a
// link at the name.
TEST(FolderHandle, WorksOnlyOnItsOwnEntriesAndFollowsNoLink) {
  const fs::path base = fs::temp_directory_path() / ("quillfen-folder-handle-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "inside" / "sub");
  fs::create_directories(base / "outside");
  fs::create_directory_symlink(base / "outside", base / "inside" / "to-folder");
  std::ofstream(base / "outside" / "file") << "outside";
  fs::create_symlink(base / "outside" / "file", base / "inside" / "to-file");
  auto folder = FolderHandle::open(base / "inside");
  ASSERT_TRUE(folder) << folder.error().message();

  for (const std::string name : {"", ".", "..", "sub/x", "../outside"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(folder->open_folder(name).error(), std::errc::invalid_argument);
    EXPECT_EQ(folder->make_folder(name).error(), std::errc::invalid_argument);
    EXPECT_EQ(folder->create_file(name).error(), std::errc::invalid_argument);
    EXPECT_EQ(folder->remove_file(name).error(), std::errc::invalid_argument);
  }
  EXPECT_EQ(folder->open_folder("to-folder").error(), std::errc::not_a_directory);
  EXPECT_EQ(folder->create_file("to-file").error(), std::errc::file_exists);
  EXPECT_EQ(folder->create_file("to-folder").error(), std::errc::file_exists);
  EXPECT_EQ(folder->make_folder("to-folder").error(), std::errc::file_exists);
  EXPECT_EQ(folder->entry_kind("to-folder"), EntryKind::Link);
  EXPECT_EQ(folder->folder_identity("to-folder"), std::nullopt);
  EXPECT_EQ(folder->folder_identity("sub"), folder_identity(base / "inside" / "sub"));

  // Moved away with a link in its place, the folder is still the one the handle works in.
  fs::rename(base / "inside", base / "moved");
  fs::create_directory_symlink(base / "outside", base / "inside");
  auto file = folder->create_file("new.part");
  ASSERT_TRUE(file) << file.error().message();
  std::fputs("written", file->get());
  EXPECT_TRUE(flush_to_disk(file->get()));
  EXPECT_EQ(folder->names_file("new.part", file->get()), true);
  EXPECT_TRUE(folder->rename("new.part", "new"));
  EXPECT_EQ(folder->names_file("new", file->get()), true);
  EXPECT_EQ(folder->names_file("new.part", file->get()), false);
  EXPECT_EQ(read_file(base / "moved" / "new"), "written");
  EXPECT_TRUE(folder->remove_file("to-folder"));
  EXPECT_TRUE(folder->remove_folder("sub"));
  auto names = folder->names();
  ASSERT_TRUE(names);
  std::ranges::sort(*names);
  EXPECT_EQ(*names, (std::vector<std::string>{"new", "to-file"}));
  EXPECT_EQ(read_file(base / "outside" / "file"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(base / "outside"), fs::directory_iterator()), 1);
  fs::remove_all(base);
}

TEST(BrowserOpener, StartsNoProgramOutsideTheStandInFolder) {
  const auto folder = fs::temp_directory_path() / ("quillfen-opener-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const auto opener = folder / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\necho \"$1\" > '" << (folder / "opened").string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  const std::string saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (folder.string() + ":" + saved_path).c_str(), 1);

  const auto opened = real_host().open_in_browser("https://pay.example/cashier");
  ::setenv("PATH", saved_path.c_str(), 1);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(folder / "opened")) << "ran: " << read_file(folder / "opened");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "xdg-open could not be started: No such file or directory");
  fs::remove_all(folder);
}

TEST(RememberProgram, ResolvesTheFileItWasStartedFromAtOnce) {
  const auto saved_file = program_file();
  const auto saved_arguments = program_arguments();
  char name[] = "unit_tests";
  char* argv[] = {name, nullptr};
  remember_program(1, argv);
  EXPECT_EQ(program_file(), fs::read_symlink("/proc/self/exe"));
  EXPECT_TRUE(program_file().is_absolute());
  EXPECT_EQ(program_arguments(), std::vector<std::string>{"unit_tests"});
  remember_program(saved_file, saved_arguments);
}

// A block the size of a big answer, taken and freed again and again, leaves the allocator holding no more
// memory from the system than before: it may reuse room it already holds, or map the block on its own and
// unmap it when freed, but never keeps it in a pool.
TEST(LargeBlocks, AreGivenBackWhenFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers have an allocator of their own";
#else
  give_large_blocks_back();
  const auto held_from_system = [] {
    const auto info = mallinfo2();
    return info.arena + info.hblkhd;
  };
  constexpr std::size_t kSize = 4 * kLargeBlockBytes;
  for (int round = 1; round <= 3; ++round) {
    const std::size_t before = held_from_system();
    void* block = std::malloc(kSize);
    ASSERT_NE(block, nullptr);
    *static_cast<volatile char*>(block) = 1;  // a block in use is never left out by the compiler
    std::free(block);
    EXPECT_LE(held_from_system(), before) << "round " << round;
  }
#endif
}

TEST(HostName, IsTheNameTheKernelKnowsThisMachineBy) {
  std::string expected = read_file("/proc/sys/kernel/hostname");
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(real_host().host_name(), expected);
}

TEST(SystemFigures, AreThisMachinesOwnAndInRange) {
  const auto host = real_host();
  const auto version = host.os_long_version();
  ASSERT_TRUE(version);
  std::string release = read_file("/proc/sys/kernel/osrelease");
  while (!release.empty() && release.back() == '\n') release.pop_back();
  EXPECT_NE(version->find("Linux " + release), std::string::npos) << *version;

  const auto snapshot = host.system_snapshot();
  EXPECT_GT(snapshot.total_memory_bytes, 0u);
  EXPECT_GT(snapshot.available_memory_bytes, 0u);
  EXPECT_LE(snapshot.available_memory_bytes, snapshot.total_memory_bytes);

  const auto load = host.cpu_load(200ms);
  ASSERT_TRUE(load);
  EXPECT_GE(*load, 0.0);
  EXPECT_LE(*load, 100.0);
}

TEST(IntervalVariables, OneReadingForEveryVariable) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> secs;
  } cases[] = {
      {"60", 60},
      {"+60", 60},
      {"0", 0},
      {"+0", 0},
      {"007", 7},
      {"18446744073709551615", kLargest},
      {"18446744073709551616", std::nullopt},  // one more than 64 bits hold
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++60", std::nullopt},
      {"-1", std::nullopt},
      {"+-1", std::nullopt},
      {" 60", std::nullopt},
      {"60 ", std::nullopt},
      {"+ 60", std::nullopt},
      {"6 0", std::nullopt},
      {"60s", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // an Arabic-Indic three
  };
  for (const auto& c : cases) EXPECT_EQ(parse_interval(c.text), c.secs) << '"' << c.text << '"';

  // Every variable reads the same way, each then held at its own bounds.
  const struct {
    std::string_view name;
    std::function<std::uint64_t()> read;
    std::uint64_t fallback;
    std::uint64_t low;
    std::uint64_t high;
  } variables[] = {
      {tasks::kPollVariable, tasks::task_poll_secs, tasks::kDefaultPollSecs, 0, tasks::kMaxPollSecs},
      {guardian::kTickVariable, guardian::guardian_tick_secs, guardian::kDefaultTickSecs, guardian::kMinTickSecs,
       guardian::kMaxTickSecs},
      {guardian::kIntervalVariable, guardian::guardian_interval_secs, guardian::kDefaultIntervalSecs, 0, kLargest},
      {guardian::kPatrolIntervalVariable, guardian::guardian_m4_interval_secs, guardian::kDefaultPatrolIntervalSecs, 0,
       kLargest},
      {security_intel::kRefreshVariable, security_intel::refresh_secs, security_intel::kDefaultRefreshSecs, 0,
       security_intel::kMaxRefreshSecs},
  };
  for (const auto& variable : variables) {
    for (const auto& c : cases) {
      Host fake = host();
      fake.env = [&](std::string_view name) -> std::optional<std::string> {
        if (name == variable.name) return std::string(c.text);
        return std::nullopt;
      };
      const ScopedHost scoped(std::move(fake));
      const std::uint64_t expected = c.secs ? std::clamp(*c.secs, variable.low, variable.high) : variable.fallback;
      EXPECT_EQ(variable.read(), expected) << variable.name << " = \"" << c.text << '"';
    }
    Host unset = host();
    unset.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    const ScopedHost scoped(std::move(unset));
    EXPECT_EQ(variable.read(), variable.fallback) << variable.name << " unset";
  }
}

}  // namespace
}  // namespace quillfen::platform

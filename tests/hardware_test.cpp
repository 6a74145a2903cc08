/*
 * Checks the hardware fingerprint: an id derived from the baseboard serial and the last processor
 * id read through host queries, plus raw components from the system snapshot, disk volumes and
 * registry. The Hardware fixture builds a fake host over the temporary data folder that answers
 * from a Machine value and records every query text under a lock. Tests cover the id's known
 * answers and placeholders, unit rounding, the OS version rules, overlapping calls sharing one
 * computation, and the exact hardware.json cache form with its cached and fresh routes. The last
 * group runs against this Linux machine's real host.
 */
#include "core/hardware.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/comes_true.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace quillfen::hardware {
namespace {

namespace fs = std::filesystem;
using platform::QueryRow;
using platform::QueryValue;
using Rows = std::expected<std::vector<QueryRow>, std::string>;

// SHA-256 of "UNKNOWN_MB|UNKNOWN_CPU", first 16 bytes (sha256sum).
constexpr std::string_view kPlaceholderId = "815f67aa1f00cfc883d95c16de4ac1db";
// The fake answers only these exact texts, so any other text the code sends fails as an unknown
// query.
constexpr std::string_view kBoardQuery = "SELECT SerialNumber FROM Win32_BaseBoard";
constexpr std::string_view kProcessorQuery = "SELECT ProcessorId FROM Win32_Processor";
constexpr std::int64_t kNow = 1'700'000'000;

// The value may be of any type, so tests can pass null or a number to see it refused.
Rows board(QueryValue serial) { return std::vector<QueryRow>{{{"SerialNumber", std::move(serial)}}}; }
// One row per id, in order, so the last row holds the last id given.
Rows processors(std::vector<QueryValue> ids) {
  std::vector<QueryRow> rows;
  for (auto& id : ids) rows.push_back({{"ProcessorId", std::move(id)}});
  return rows;
}

// Binary mode keeps the bytes as written, so the exact file form, newlines included, can be
// compared.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Parent folders are made first and the bytes written unchanged.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// What the fake machine answers. Queries answer only the namespace and texts the real ones use.
struct Machine {
  Rows board_rows = board(std::string("SN-1"));
  Rows processor_rows = processors({std::string("CPU-B")});
  // A build of 19045 with major 10 gives "10 (19045)".
  std::map<std::string, platform::RegistryValue> registry = {
      {"CurrentBuildNumber", std::string("19045")},
      {"CurrentMajorVersionNumber", std::uint32_t{10}},
  };
  // 17,179,869,184 bytes is 16 GiB, which gives 16384 MB.
  platform::SystemSnapshot snapshot{"Test CPU @ 3.00GHz", 8, 17'179'869'184};
  // Each volume is 1.5 GiB; summed they make 3 GiB and give 3 GB, while each alone would round
  // down to 1.
  std::vector<platform::DiskVolume> volumes{{"/", 1'610'612'736, 1}, {"/home", 1'610'612'736, 1}};
};

class Hardware : public ::testing::Test {
 protected:
  // Builds on the temporary data folder's host, so the data folder stays inside the test's folder.
  platform::Host fake_host() {
    auto host = platform::host();
    host.now_unix = [] { return kNow; };
    // Texts are recorded before the namespace check, so refused queries also appear in queries().
    host.query = [this](std::string_view name_space, std::string_view text) -> Rows {
      {
        const std::scoped_lock guard(lock_);
        queries_.emplace_back(text);
      }
      // The namespace is compared exactly here; the real host accepts other letter cases.
      if (name_space != "ROOT\\CIMV2") return std::unexpected(std::string("wrong namespace"));
      if (text == kBoardQuery) return machine_.board_rows;
      if (text == kProcessorQuery) return machine_.processor_rows;
      return std::unexpected(std::string("unknown query"));
    };
    host.registry_read = [this](platform::RegistryRoot root, std::string_view key,
                                std::string_view name) -> std::expected<platform::RegistryValue, std::string> {
      // Only names under LocalMachine and that one key exist; anything else fails with the
      // system's not-found text.
      const auto found = machine_.registry.find(std::string(name));
      if (root != platform::RegistryRoot::LocalMachine || key != "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion" ||
          found == machine_.registry.end()) {
        return std::unexpected(std::string("the system cannot find the file specified"));
      }
      return found->second;
    };
    host.system_snapshot = [this] { return machine_.snapshot; };
    host.disk_volumes = [this] { return machine_.volumes; };
    return host;
  }

  std::vector<std::string> queries() {
    const std::scoped_lock guard(lock_);
    return queries_;
  }

  // Inside the temporary data folder, so each test has its own cache.
  fs::path cache_path() const { return temp_.data_folder() / kCacheFileName; }

  // Declared first, so it is set up before and torn down after the other members.
  testing::TempDataFolder temp_;
  Machine machine_;
  std::mutex lock_;
  std::vector<std::string> queries_;
};

TEST(HardwareId, KnownAnswers) {
  const struct {
    // The serial and CPU id go in unchanged: three spaces differ from the placeholder, and two
    // empty strings still give a 32-character id.
    std::string_view serial, cpu, id;
  } cases[] = {
      {"UNKNOWN_MB", "UNKNOWN_CPU", kPlaceholderId},
      {"   ", "CPU-B", "9c3c6c498b98d24ba7bf36377cd1bce5"},
      {"SN-1", "CPU-B", "a18420f5bbe2b1519283118c353c9ed7"},
      {"", "", "cbe5cfdf7c2118a9c3d78ef1d684f3af"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fingerprint_id(c.serial, c.cpu), c.id) << '"' << c.serial << "|" << c.cpu << '"';
  }
}

TEST(HardwareId, PlaceholderIdentityNeedsBothPlaceholders) {
  // Only both placeholders together count as a placeholder identity; one real component makes it
  // real.
  const struct {
    std::string serial, cpu;
    bool placeholder;
  } cases[] = {
      {"UNKNOWN_MB", "UNKNOWN_CPU", true},
      {"UNKNOWN_MB", "CPU-B", false},
      {"SN-1", "UNKNOWN_CPU", false},
  };
  for (const auto& c : cases) {
    HardwareFingerprint fingerprint;
    fingerprint.motherboard_serial = c.serial;
    fingerprint.cpu_id = c.cpu;
    EXPECT_EQ(is_placeholder_identity(fingerprint), c.placeholder) << c.serial << " " << c.cpu;
  }
}

TEST_F(Hardware, TakesTheLastRowsValuesUnchanged) {
  // A serial of spaces is kept as read, not replaced by the placeholder, and the second of two
  // processor rows supplies the CPU id.
  machine_.board_rows = board(std::string("   "));
  machine_.processor_rows = processors({std::string("CPU-A"), std::string("CPU-B")});
  const platform::ScopedHost host(fake_host());
  testing::LogCapture log;

  const auto fingerprint = compute_fingerprint();

  EXPECT_EQ(fingerprint.motherboard_serial, "   ");
  EXPECT_EQ(fingerprint.cpu_id, "CPU-B");
  EXPECT_EQ(fingerprint.id, "9c3c6c498b98d24ba7bf36377cd1bce5");
  EXPECT_EQ(fingerprint.collected_at, kNow);
  EXPECT_FALSE(is_placeholder_identity(fingerprint));
  // 16 GiB of memory gives 16384 MB and the two 1.5 GiB volumes give 3 GB.
  EXPECT_EQ(fingerprint.raw_components,
            (RawComponents{"Test CPU @ 3.00GHz", 8, 16384, 3, "10 (19045)", "19045"}));
  EXPECT_THAT(queries(), ::testing::ElementsAre(kBoardQuery, kProcessorQuery));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Hardware, AComponentThatCannotBeReadTakesItsPlaceholderAlone) {
  const Rows failed = std::unexpected(std::string("access denied"));
  const Rows no_rows = std::vector<QueryRow>{};
  const Rows row_without_property = std::vector<QueryRow>{{{"Other", std::string("x")}}};
  // A null or numeric serial, a row without the property, no rows or a failed query each put
  // UNKNOWN_MB in; the processor side works likewise with UNKNOWN_CPU, judged on the last row
  // only. The other component keeps its real value and nothing is logged.
  const struct {
    std::string name;
    Rows board_rows, processor_rows;
    std::string serial, cpu;
  } cases[] = {
      {"null serial", board(std::monostate{}), processors({std::string("CPU-B")}), "UNKNOWN_MB", "CPU-B"},
      {"numeric serial", board(std::int64_t{42}), processors({std::string("CPU-B")}), "UNKNOWN_MB", "CPU-B"},
      {"serial missing", row_without_property, processors({std::string("CPU-B")}), "UNKNOWN_MB", "CPU-B"},
      {"no board row", no_rows, processors({std::string("CPU-B")}), "UNKNOWN_MB", "CPU-B"},
      {"board query failed", failed, processors({std::string("CPU-B")}), "UNKNOWN_MB", "CPU-B"},
      {"last processor null", board(std::string("SN-1")), processors({std::string("CPU-A"), std::monostate{}}),
       "SN-1", "UNKNOWN_CPU"},
      {"processor query failed", board(std::string("SN-1")), failed, "SN-1", "UNKNOWN_CPU"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine_.board_rows = c.board_rows;
    machine_.processor_rows = c.processor_rows;
    // Cleared so each case sees only its own two queries.
    queries_.clear();
    const platform::ScopedHost host(fake_host());
    testing::LogCapture log;

    const auto fingerprint = compute_fingerprint();

    EXPECT_EQ(fingerprint.motherboard_serial, c.serial);
    EXPECT_EQ(fingerprint.cpu_id, c.cpu);
    EXPECT_EQ(fingerprint.id, fingerprint_id(c.serial, c.cpu));
    EXPECT_EQ(fingerprint.raw_components.cpu_cores, 8u);
    EXPECT_THAT(queries(), ::testing::ElementsAre(kBoardQuery, kProcessorQuery));
    EXPECT_TRUE(log.lines().empty());
  }
}

// Unlike the single failed query above, both queries failing with this error give both
// placeholders and exactly one warning naming the error and the fallback.
TEST_F(Hardware, UnreachableQueryFacilityFallsBackWithAWarning) {
  machine_.board_rows = std::unexpected(std::string("RPC server unavailable"));
  machine_.processor_rows = std::unexpected(std::string("RPC server unavailable"));
  const platform::ScopedHost host(fake_host());
  testing::LogCapture log;

  const auto fingerprint = compute_fingerprint();

  EXPECT_EQ(fingerprint.motherboard_serial, "UNKNOWN_MB");
  EXPECT_EQ(fingerprint.cpu_id, "UNKNOWN_CPU");
  EXPECT_EQ(fingerprint.id, kPlaceholderId);
  EXPECT_TRUE(is_placeholder_identity(fingerprint));
  EXPECT_EQ(fingerprint.collected_at, kNow);
  EXPECT_EQ(fingerprint.raw_components,
            (RawComponents{"Test CPU @ 3.00GHz", 8, 16384, 3, "10 (19045)", "19045"}));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0],
              ::testing::HasSubstr("WARN  quillfen_client::core::hardware] [hardware] WMI connect failed: "
                                   "RPC server unavailable, fallback"));
}

TEST_F(Hardware, FallbackCollectsComponentsWithoutQuerying) {
  const platform::ScopedHost host(fake_host());

  // collect_raw_components never queries: it fills the components and puts in both placeholders.
  const auto fallback = collect_raw_components();

  EXPECT_EQ(fallback.motherboard_serial, "UNKNOWN_MB");
  EXPECT_EQ(fallback.cpu_id, "UNKNOWN_CPU");
  EXPECT_EQ(fallback.raw_components.cpu_model, "Test CPU @ 3.00GHz");
  EXPECT_EQ(fallback.raw_components.disk_total_gb, 3u);
  EXPECT_TRUE(queries().empty());
}

TEST_F(Hardware, SizesAreShiftedAfterSumming) {
  // 17,180,917,759 is 16 GiB plus 1,048,575 bytes and still gives 16384 MB, since the shift by 20
  // rounds down; 1,073,741,823 bytes is one byte short of 1 GiB and gives 0 GB; 1,048,575 bytes
  // gives 0 MB and no volumes give 0 GB. The zero available bytes show that only totals count.
  const struct {
    std::uint64_t memory;
    std::vector<platform::DiskVolume> volumes;
    std::uint64_t ram_mb, disk_gb;
  } cases[] = {
      {17'179'869'184, {{"/", 1'610'612'736, 0}, {"/data", 1'610'612'736, 0}}, 16384, 3},
      {17'180'917'759, {{"/", 1'073'741'823, 0}}, 16384, 0},
      {1'048'575, {}, 0, 0},
  };
  for (const auto& c : cases) {
    machine_.snapshot.total_memory_bytes = c.memory;
    machine_.volumes = c.volumes;
    const platform::ScopedHost host(fake_host());

    const auto raw = compute_fingerprint().raw_components;

    EXPECT_EQ(raw.ram_total_mb, c.ram_mb) << c.memory;
    EXPECT_EQ(raw.disk_total_gb, c.disk_gb) << c.memory;
  }
}

TEST_F(Hardware, OperatingSystemVersionRules) {
  using Registry = std::map<std::string, platform::RegistryValue>;
  // The version reads "major (build)". A build of 22000 or more read as a plain number makes it
  // 11, even with no major value, while 21999 stays 10. A letter or a leading space leaves the
  // build unparsed, so the major stays 10 and the text is kept as is. No build gives an empty
  // build, and no readable major with no numeric build gives 0.
  const struct {
    Registry registry;
    std::string version, build;
  } cases[] = {
      {{{"CurrentBuildNumber", std::string("22000")}, {"CurrentMajorVersionNumber", std::uint32_t{10}}},
       "11 (22000)", "22000"},
      {{{"CurrentBuildNumber", std::string("22631")}}, "11 (22631)", "22631"},
      {{{"CurrentBuildNumber", std::string("21999")}, {"CurrentMajorVersionNumber", std::uint32_t{10}}},
       "10 (21999)", "21999"},
      {{{"CurrentBuildNumber", std::string("19045")}, {"CurrentMajorVersionNumber", std::uint32_t{10}}},
       "10 (19045)", "19045"},
      {{{"CurrentBuildNumber", std::string("22000a")}, {"CurrentMajorVersionNumber", std::uint32_t{10}}},
       "10 (22000a)", "22000a"},
      {{{"CurrentBuildNumber", std::string(" 22000")}, {"CurrentMajorVersionNumber", std::uint32_t{10}}},
       "10 ( 22000)", " 22000"},
      {{{"CurrentMajorVersionNumber", std::uint32_t{10}}}, "10 ()", ""},
      // A value of the wrong type cannot be read as the one asked for.
      {{{"CurrentBuildNumber", std::uint32_t{22000}}, {"CurrentMajorVersionNumber", std::string("10")}}, "0 ()", ""},
      {{}, "0 ()", ""},
  };
  for (const auto& c : cases) {
    machine_.registry = c.registry;
    const platform::ScopedHost host(fake_host());

    const auto raw = compute_fingerprint().raw_components;

    EXPECT_EQ(raw.os_version, c.version);
    EXPECT_EQ(raw.os_build, c.build);
  }
}

TEST_F(Hardware, OverlappingCallsShareOneComputationAndLaterCallsComputeAnew) {
  // The processor query blocks until released and answers a new id each time it runs, so calls that
  // did not share one computation would disagree.
  std::mutex gate_lock;
  std::condition_variable gate;
  bool released = false;
  std::atomic<int> processor_queries{0};
  // Built from fake_host so the snapshot, volumes and registry stay faked; only the query is
  // replaced, and the board answers at once.
  auto host_fake = fake_host();
  host_fake.query = [&](std::string_view, std::string_view text) -> Rows {
    if (text == kBoardQuery) return board(std::string("SN-1"));
    // Counted before waiting, so the poll below sees a second computation begin even while the
    // first still blocks.
    const int n = ++processor_queries;
    std::unique_lock guard(gate_lock);
    gate.wait(guard, [&] { return released; });
    return processors({std::string("CPU-") + std::to_string(n)});
  };
  const platform::ScopedHost host(std::move(host_fake));

  constexpr int kThreads = 8;
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes only its own slot.
    threads.emplace_back([&, i] { ids[i] = compute_fingerprint().id; });
  }
  // Every call but the one computing waits for its computation, or a second one has begun.
  const bool overlapped = testing::comes_true([&] {
    // A second query also ends the wait, since the count check after joining then fails; otherwise
    // exactly one running query with seven callers waiting on it is needed.
    return processor_queries > 1 ||
           (processor_queries == 1 && calls_sharing_the_computation() == static_cast<std::size_t>(kThreads - 1));
  });
  {
    // Released before any assertion so the blocked threads always finish and join, even when the
    // overlap never came.
    const std::scoped_lock guard(gate_lock);
    released = true;
  }
  gate.notify_all();
  for (auto& thread : threads) thread.join();

  ASSERT_TRUE(overlapped) << "the calls did not all overlap within " << testing::kWaitCeiling.count() << " s";
  EXPECT_EQ(processor_queries, 1);
  for (const auto& id : ids) EXPECT_EQ(id, fingerprint_id("SN-1", "CPU-1"));
  // Once all calls have returned, a new call computes again and sees the next id, CPU-2.
  EXPECT_EQ(compute_fingerprint().id, fingerprint_id("SN-1", "CPU-2"));
}

// ---- hardware.json ----

HardwareFingerprint sample() {
  // disk_total_gb is the largest 64-bit value so the cache must carry it exactly, and the CPU
  // model holds a non-ASCII dash.
  return {
      .id = std::string(kPlaceholderId),
      .motherboard_serial = "SN-1",
      .cpu_id = "CPU-B",
      .raw_components = {"Prozessor – 3 GHz", 8, 16384, 18'446'744'073'709'551'615u, "10 (19045)", "19045"},
      .collected_at = kNow,
  };
}

// Two-space indent, keys in declared order, the dash written as the raw character and no newline
// at the end.
constexpr std::string_view kSampleFile = R"json({
  "id": "815f67aa1f00cfc883d95c16de4ac1db",
  "motherboard_serial": "SN-1",
  "cpu_id": "CPU-B",
  "raw_components": {
    "cpu_model": "Prozessor – 3 GHz",
    "cpu_cores": 8,
    "ram_total_mb": 16384,
    "disk_total_gb": 18446744073709551615,
    "os_version": "10 (19045)",
    "os_build": "19045"
  },
  "collected_at": 1700000000
})json";

TEST_F(Hardware, CacheFileHasItsExactFormAndReadsBack) {
  const platform::ScopedHost host(fake_host());
  testing::LogCapture log;

  cache_fingerprint(sample());

  // The written bytes match exactly, the info log names the path, and reading back gives the same
  // fingerprint.
  EXPECT_EQ(slurp(cache_path()), kSampleFile);
  EXPECT_TRUE(log.contains("INFO  quillfen_client::core::hardware] [hardware] cached to " + cache_path().string()));
  EXPECT_EQ(load_cached_fingerprint(), sample());
}

TEST_F(Hardware, CacheFileInAnyKeyOrderWithUnknownKeysIsRead) {
  // Key order is free, unknown keys are skipped at both levels, and whitespace around the object
  // is allowed.
  put(cache_path(), R"json( {"collected_at": 1700000000, "extra": [1, {"x": null}],
    "raw_components": {"os_build": "19045", "os_version": "10 (19045)", "disk_total_gb": 18446744073709551615,
      "ram_total_mb": 16384, "cpu_cores": 8, "cpu_model": "Prozessor – 3 GHz", "gpu": "none"},
    "cpu_id": "CPU-B", "motherboard_serial": "SN-1", "id": "815f67aa1f00cfc883d95c16de4ac1db"}
 )json");
  const platform::ScopedHost host(fake_host());

  EXPECT_EQ(load_cached_fingerprint(), sample());
}

TEST_F(Hardware, CachedRouteKeepsAReadableCacheWithoutQuerying) {
  put(cache_path(), kSampleFile);
  const platform::ScopedHost host(fake_host());

  // A readable cache is returned as is, with no query.
  EXPECT_EQ(fingerprint_or_compute(load_cached_fingerprint()), sample());
  EXPECT_TRUE(queries().empty());
}

TEST_F(Hardware, UnreadableCacheMakesTheCachedRouteComputeWithoutWriting) {
  // Replaces the first occurrence only; each text searched for appears once in the sample.
  const auto replaced = [](std::string_view from, std::string_view to) {
    std::string text(kSampleFile);
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each case breaks one rule: a missing field, a duplicate key, text after the object, a negative
  // count, a time given as text or a null serial makes the file unreadable.
  const struct {
    std::string name;
    std::optional<std::string> file;  // none: no file at all
  } cases[] = {
      {"no file", std::nullopt},
      {"empty", ""},
      {"collected_at missing", replaced(",\n  \"collected_at\": 1700000000", "")},
      {"raw_components key missing", replaced(",\n    \"os_build\": \"19045\"", "")},
      {"duplicate key", replaced("\"cpu_id\": \"CPU-B\",", "\"cpu_id\": \"CPU-B\", \"cpu_id\": \"CPU-B\",")},
      {"trailing garbage", std::string(kSampleFile) + "\n}"},
      {"negative core count", replaced("\"cpu_cores\": 8", "\"cpu_cores\": -8")},
      {"time as text", replaced("1700000000", "\"1700000000\"")},
      {"null serial", replaced("\"SN-1\"", "null")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // The error_code overload keeps a missing file from throwing.
    fs::remove(cache_path(), ignored);
    if (c.file) put(cache_path(), *c.file);
    const platform::ScopedHost host(fake_host());

    const auto cached = load_cached_fingerprint();
    EXPECT_FALSE(cached.has_value());
    // The fallback computes afresh but writes nothing, so a broken file stays byte for byte and an
    // absent one stays absent.
    const auto fingerprint = fingerprint_or_compute(cached);

    EXPECT_EQ(fingerprint.id, "a18420f5bbe2b1519283118c353c9ed7");  // "SN-1|CPU-B"
    EXPECT_EQ(fingerprint.collected_at, kNow);
    if (c.file) {
      EXPECT_EQ(slurp(cache_path()), *c.file);
    } else {
      EXPECT_FALSE(fs::exists(cache_path()));
    }
  }
}

TEST_F(Hardware, GetHardwareIdAnswersAFreshIdAndRenewsTheCache) {
  put(cache_path(), kSampleFile);
  const platform::ScopedHost host(fake_host());

  // get_hardware_id ignores the cache: the fresh id from SN-1 and CPU-B replaces the placeholder
  // id stored in the sample.
  EXPECT_EQ(get_hardware_id(), "a18420f5bbe2b1519283118c353c9ed7");

  const auto cached = load_cached_fingerprint();
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->id, "a18420f5bbe2b1519283118c353c9ed7");
  EXPECT_EQ(cached->motherboard_serial, "SN-1");
  // The renewed cache holds the fake snapshot's model, not the sample's.
  EXPECT_EQ(cached->raw_components.cpu_model, "Test CPU @ 3.00GHz");
}

TEST_F(Hardware, GetHardwareIdAnswersWhenNothingCanBeStored) {
  // The data folder's base is a file, so neither the folder nor hardware.json can be made.
  const fs::path blocker = temp_.base() / "not-a-folder";
  put(blocker, "x");
  auto unusable_folder = fake_host();
  // The known folder points at a file, so making the data folder under it fails.
  unusable_folder.known_folder = [&](platform::KnownFolder) -> std::expected<fs::path, std::string> {
    return blocker;
  };
  auto no_folder = fake_host();
  no_folder.known_folder = [](platform::KnownFolder) -> std::expected<fs::path, std::string> {
    return std::unexpected(std::string("no home folder"));
  };
  // Both ways of making storage fail must still answer the fresh id, log that the cache was not
  // written, and leave nothing readable.
  for (auto* fake : {&unusable_folder, &no_folder}) {
    const platform::ScopedHost host(*fake);
    testing::LogCapture log;

    EXPECT_EQ(get_hardware_id(), "a18420f5bbe2b1519283118c353c9ed7");

    EXPECT_TRUE(log.contains("[hardware] hardware.json not cached: ")) << ::testing::PrintToString(log.lines());
    EXPECT_FALSE(log.contains("cached to"));
    EXPECT_FALSE(load_cached_fingerprint().has_value());
  }
  // The blocking file is never overwritten.
  EXPECT_EQ(slurp(blocker), "x");
}

// ---- the real system information of this machine ----

TEST(HardwareLinuxHost, QueriesAnswerWithTheShapesTheIdentityReads) {
  const auto host = platform::real_host();

  // The real host answers the processor query with one row of 16 uppercase hex digits.
  const auto processor = host.query("ROOT\\CIMV2", kProcessorQuery);
  ASSERT_TRUE(processor.has_value()) << processor.error();
  ASSERT_EQ(processor->size(), 1u);
  const auto* processor_id = std::get_if<std::string>(&processor->back().at("ProcessorId"));
  ASSERT_NE(processor_id, nullptr);
  EXPECT_THAT(*processor_id, ::testing::MatchesRegex("[0-9A-F]{16}"));

  // A lowercase namespace and query text are accepted, so the real host matches them without
  // regard to case.
  const auto serial_rows = host.query("root\\cimv2", "select serialnumber from win32_baseboard");
  ASSERT_TRUE(serial_rows.has_value()) << serial_rows.error();
  ASSERT_EQ(serial_rows->size(), 1u);
  const auto* serial = std::get_if<std::string>(&serial_rows->back().at("SerialNumber"));
  ASSERT_NE(serial, nullptr);
  EXPECT_FALSE(serial->empty());
  EXPECT_EQ(serial->find('\n'), std::string::npos);

  // Any other query is refused with a message naming it, as is the right query in another
  // namespace.
  const auto other = host.query("ROOT\\CIMV2", "SELECT Name FROM Win32_Process");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "unsupported query on this platform: SELECT Name FROM Win32_Process");
  EXPECT_FALSE(host.query("ROOT\\WMI", kProcessorQuery).has_value());
}

TEST(HardwareLinuxHost, SystemFactsAreThoseOfThisMachine) {
  const auto host = platform::real_host();

  const auto snapshot = host.system_snapshot();
  EXPECT_GE(snapshot.logical_processors, 1u);
  EXPECT_GT(snapshot.total_memory_bytes, 0u);
  EXPECT_EQ(snapshot.first_processor_brand.find('\0'), std::string::npos);

  const auto volumes = host.disk_volumes();
  ASSERT_FALSE(volumes.empty());
  for (const auto& volume : volumes) {
    EXPECT_FALSE(volume.mount_point.empty());
    EXPECT_GT(volume.total_bytes, 0u) << volume.mount_point;
    EXPECT_LE(volume.available_bytes, volume.total_bytes) << volume.mount_point;
  }

  const auto registry = host.registry_read(platform::RegistryRoot::LocalMachine,
                                           "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber");
  // There is no registry here, so the OS version of a real fingerprint falls to "0 ()".
  ASSERT_FALSE(registry.has_value());
  EXPECT_EQ(registry.error(), "no registry on this platform");
}

TEST(HardwareLinuxHost, FreshIdentityOfThisMachineIsNotThePlaceholder) {
  const auto fingerprint = compute_fingerprint();

  EXPECT_FALSE(is_placeholder_identity(fingerprint));
  EXPECT_THAT(fingerprint.id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  // Matches the empty-registry case above.
  EXPECT_EQ(fingerprint.raw_components.os_version, "0 ()");
  EXPECT_GE(fingerprint.raw_components.cpu_cores, 1u);
}

}  // namespace
}  // namespace quillfen::hardware

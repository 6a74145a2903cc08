/*
 * Covers the guardian state kept in guardian_state.json in the data folder: how it is saved, how a
 * bad file loads as the default, how history is trimmed, and how the clock is clamped. It also
 * shows that update_guardian_state holds the file against a tray pause made at the same time, so
 * neither change is lost. Finally, the get_guardian_state UI command must answer with every key
 * even when no file exists yet.
 */
#include "guardian/guardian_state.h"

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "shell/tray.h"
#include "support/files.h"
#include "support/cloud_login.h"
#include "support/recording_port.h"
#include "support/temp_data_folder.h"
#include "ui/commands.h"

namespace quillfen::guardian {
namespace {

using namespace std::chrono_literals;

using testing::read_file;
using testing::write_file;

TEST(GuardianState, SavedStateReadsBackWithItsKeysInOrderAndTwoSpaceIndent) {
  const testing::TempDataFolder data;
  GuardianState state{.last_maintenance_at = 100,
                      .last_summary = {"[磁盘预警] 磁盘空间正常"},
                      .history = {{.at = 90, .lines = {"a"}}, {.at = 100, .lines = {"b", "c"}}},
                      .paused_until = 7,
                      .last_m4_patrol_at = 100};
  ASSERT_TRUE(save_guardian_state(state));
  EXPECT_EQ(*guardian_state_path(), data.data_folder() / "guardian_state.json");
  const std::string text = read_file(data.data_folder() / "guardian_state.json");
  // Pretty-printed with a two-space indent, with keys in the field order of GuardianState rather
  // than sorted.
  EXPECT_TRUE(text.starts_with("{\n  \"last_maintenance_at\": 100,\n  \"last_summary\": [")) << text;
  EXPECT_LT(text.find("\"history\""), text.find("\"paused_until\""));
  EXPECT_LT(text.find("\"paused_until\""), text.find("\"last_m4_patrol_at\""));

  const auto loaded = load_guardian_state();
  EXPECT_EQ(loaded.last_summary, state.last_summary);
  ASSERT_EQ(loaded.history.size(), 2u);
  EXPECT_EQ(loaded.history[1].lines, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(loaded.paused_until, 7u);
  EXPECT_EQ(loaded.last_m4_patrol_at, 100u);
}

// Unknown keys and missing fields still load, keeping paused_until; a broken history entry, a
// negative, fractional or text time, or broken JSON makes the whole file load as the default.
TEST(GuardianState, FilesThatCannotBeTrustedLoadAsTheDefault) {
  const struct {
    const char* name;
    const char* content;
    std::uint64_t paused_until;  // what a lenient read keeps
  } cases[] = {
      {"missing fields and unknown keys are fine", R"({"paused_until": 42, "extra": true})", 42},
      {"history entry without lines", R"({"paused_until": 42, "history": [{"at": 1}]})", 0},
      {"history entry without at", R"({"paused_until": 42, "history": [{"lines": []}]})", 0},
      {"negative time", R"({"paused_until": -1})", 0},
      {"fractional time", R"({"paused_until": 1.5})", 0},
      {"time as text", R"({"paused_until": "42"})", 0},
      {"not JSON", "{", 0},
  };
  for (const auto& c : cases) {
    const testing::TempDataFolder data;
    write_file(data.data_folder() / "guardian_state.json", c.content);
    const auto state = load_guardian_state();
    EXPECT_EQ(state.paused_until, c.paused_until) << c.name;
    EXPECT_TRUE(state.history.empty()) << c.name;
  }
}

TEST(GuardianState, HistoryKeepsTheNewestThirtyOldestFirst) {
  const testing::TempDataFolder data;
  // A file written elsewhere with 40 runs is read whole; the next recorded run trims it.
  std::string runs;
  // Entries at 1 through 40, with a comma before every entry except the first.
  for (int i = 1; i <= 40; ++i) runs += fmt::format("{}{{\"at\": {}, \"lines\": []}}", i == 1 ? "" : ",", i);
  write_file(data.data_folder() / "guardian_state.json", fmt::format(R"({{"history": [{}]}})", runs));
  auto state = load_guardian_state();
  ASSERT_EQ(state.history.size(), 40u);

  push_guardian_history(state, 41, {"newest"});
  ASSERT_EQ(state.history.size(), 30u);
  // Forty-one runs with only 30 kept means the 11 oldest are dropped, so the first remaining is at
  // 12.
  EXPECT_EQ(state.history.front().at, 12u);
  EXPECT_EQ(state.history.back().at, 41u);
  EXPECT_EQ(state.history.back().lines, std::vector<std::string>{"newest"});
}

TEST(GuardianState, ClockBeforeTheEpochReadsAsZero) {
  const testing::ScopedCloudHost before(std::nullopt, [] { return std::int64_t{-5}; });
  // A clock at -5 seconds is clamped to 0, not wrapped to a huge unsigned value.
  EXPECT_EQ(now_unix_secs(), 0u);
  const testing::ScopedCloudHost after(std::nullopt, [] { return std::int64_t{1'700'000'000}; });
  EXPECT_EQ(now_unix_secs(), 1'700'000'000u);
}

TEST(GuardianState, SaveIntoAFolderThatCannotBeMadeIsAnError) {
  const testing::TempDataFolder data;
  // A file where the data folder should be.
  std::filesystem::remove_all(data.data_folder());
  // A plain file at the folder's path makes the save fail, and the load that follows falls back to
  // the default.
  write_file(data.data_folder(), "not a folder");
  EXPECT_FALSE(save_guardian_state(GuardianState{}));
  EXPECT_EQ(load_guardian_state().paused_until, 0u);
}

// The guardian's rounds save what they loaded minutes before; a pause the tray saved meanwhile must not
// be written over.
TEST(GuardianState, APauseMadeWhileAGuardianSaveIsInFlightSurvives) {
  const testing::TempDataFolder data;
  const testing::ScopedCloudHost clock(std::nullopt, [] { return std::int64_t{1'000'000}; });
  std::promise<void> inside;
  std::promise<void> pause_done;
  auto pause_finished = pause_done.get_future();
  // This thread runs a read-modify-write round and signals once it is inside the update.
  std::thread guardian([&] {
    const auto saved = update_guardian_state([&](GuardianState& state) {
      inside.set_value();
      // Give the pause every chance to finish first; with the lock it cannot until this save is done.
      pause_finished.wait_for(500ms);
      state.last_m4_patrol_at = 999;
      push_guardian_history(state, 999, {"patrol"});
    });
    EXPECT_TRUE(saved);
  });
  // The tray starts only after the guardian round is inside, so its pause has to wait for that
  // save.
  inside.get_future().wait();
  std::thread tray([&] {
    // The pause ends 24 × 3600 = 86,400 seconds after the fixed clock's 1,000,000.
    EXPECT_EQ(tray::pause_guardian_for_hours(24), 1'000'000u + 86'400u);
    pause_done.set_value();
  });
  guardian.join();
  tray.join();

  const auto state = load_guardian_state();
  // Both changes survive: the tray's pause time and the guardian's patrol time. History holds one
  // entry because the folder started empty.
  EXPECT_EQ(state.paused_until, 1'000'000u + 86'400u);
  EXPECT_EQ(state.last_m4_patrol_at, 999u);
  EXPECT_EQ(state.history.size(), 1u);
}

TEST(GuardianState, CommandAnswersTheStateWithEveryKeyEvenOnAFreshInstallation) {
  const testing::TempDataFolder data;
  auto port = std::make_shared<testing::RecordingPort>();
  const shell::AppHandle app{port};
  // Sends the command with a responder that fulfils a promise, then blocks until the answer
  // arrives.
  const auto ask = [&] {
    std::promise<shell::Json> reply;
    ui::invoke_handler(shell::Invocation{"get_guardian_state", shell::Json::object(),
                                         shell::Responder("get_guardian_state",
                                                          [&](shell::Json answer) { reply.set_value(answer); }),
                                         app});
    return reply.get_future().get();
  };
  // With no file yet, every field is still present, as zeros and empty lists.
  EXPECT_EQ(ask()["value"].dump(),
            R"({"last_maintenance_at":0,"last_summary":[],"history":[],"paused_until":0,"last_m4_patrol_at":0})");

  ASSERT_TRUE(save_guardian_state(GuardianState{.history = {{.at = 5, .lines = {"x"}}}, .paused_until = 9}));
  EXPECT_EQ(ask()["value"].dump(),
            R"({"last_maintenance_at":0,"last_summary":[],"history":[{"at":5,"lines":["x"]}],"paused_until":9,"last_m4_patrol_at":0})");
}

}  // namespace
}  // namespace quillfen::guardian

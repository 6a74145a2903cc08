/*
 * Exercises the tray handlers through FakeTrayPort, which records what they ask of the window
 * system instead of doing it. The clock is pinned to kNow through ScopedCloudHost, and the
 * guardian state lives in a temporary data folder. The pause tests write and read that state
 * through the guardian functions and check how a deadline becomes the menu label. The other tests
 * cover the menu ids, icon clicks, closing the window with and without a tray host, and the order
 * in which setup_app starts its workers and builds the tray.
 */
#include "shell/tray.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guardian/guardian_state.h"
#include "lib.h"
#include "support/cloud_login.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace quillfen::tray {
namespace {

// A fixed clock in seconds; the tests place deadlines as offsets from it.
constexpr std::int64_t kNow = 1'700'000'000;
// The label shown whenever no pause is running.
constexpr const char* kPauseOffer = "暂停守护 (24h)";

// The window system as the handlers see it, recording what they asked of it.
struct FakeTrayPort final : TrayPort {
  bool window = true;
  // None means the window's visibility could not be read.
  std::optional<bool> visible = true;
  std::vector<std::string> calls;
  std::optional<std::string> pause_label;
  std::optional<int> exit_code;
  std::optional<std::string> no_tray_host;  // why no tray host shows the icon; none when one does

  bool has_main_window() override { return window; }
  void show_main_window() override {
    calls.push_back("show");
    visible = true;
  }
  void hide_main_window() override {
    calls.push_back("hide");
    visible = false;
  }
  std::optional<bool> main_window_visible() override { return visible; }
  void run_script(const std::string& script) override { calls.push_back("script " + script); }
  void set_pause_label(const std::string& label) override { pause_label = label; }
  void exit(int code) override { exit_code = code; }
  // Fails with the stored reason when one is set, so a test can simulate a session that has no
  // tray host.
  std::expected<void, std::string> tray_host() override {
    if (no_tray_host) return std::unexpected(*no_tray_host);
    return {};
  }
};

class TrayTest : public ::testing::Test {
 protected:
  // Saves a state with only paused_until set; every other field keeps its default.
  void pause_until(std::uint64_t at) {
    ASSERT_TRUE(guardian::save_guardian_state(guardian::GuardianState{.paused_until = at}));
  }
  std::uint64_t paused_until() { return guardian::load_guardian_state().paused_until; }

  testing::TempDataFolder data;
  std::int64_t now = kNow;
  // No cloud host is set, and time is read from `now` through the captured fixture, so a test
  // moves the clock by changing `now`.
  testing::ScopedCloudHost clock{std::nullopt, [this] { return now; }};
  FakeTrayPort port;
};

// The hours left are rounded up: 1 second and 3600 seconds both show 1 hour, 3601 seconds shows 2,
// and 86400 shows 24. A deadline at or before now shows the offer instead.
TEST_F(TrayTest, PauseLabelShowsTheHoursLeftRoundedUp) {
  const struct {
    std::optional<std::int64_t> left;  // none: no state file
    const char* label;
  } cases[] = {
      {std::nullopt, kPauseOffer},
      {-10, kPauseOffer},  // a deadline in the past
      {0, kPauseOffer},    // a deadline equal to now is not a pause
      {1, "恢复守护（已暂停，剩余约 1 小时）"},
      {3600, "恢复守护（已暂停，剩余约 1 小时）"},
      {3601, "恢复守护（已暂停，剩余约 2 小时）"},
      {86400, "恢复守护（已暂停，剩余约 24 小时）"},
  };
  for (const auto& c : cases) {
    // Removing the file between cases makes the no-deadline case really have no state.
    std::filesystem::remove(data.data_folder() / "guardian_state.json");
    if (c.left) pause_until(static_cast<std::uint64_t>(kNow + *c.left));
    EXPECT_EQ(pause_item_label(), c.label) << (c.left ? *c.left : -1);
    // The remaining time is the deadline minus now when that is positive, and 0 otherwise.
    EXPECT_EQ(guardian_pause_remaining(), c.left && *c.left > 0 ? static_cast<std::uint64_t>(*c.left) : 0u);
  }
}

TEST_F(TrayTest, PauseItemPausesForADayThenResumesKeepingTheRestOfTheState) {
  const testing::LogCapture log;
  // A field unrelated to pausing, used later to show that pausing and resuming keep it.
  ASSERT_TRUE(guardian::save_guardian_state(guardian::GuardianState{.last_maintenance_at = 77}));

  handle_tray_menu(port, "pause");
  EXPECT_EQ(paused_until(), static_cast<std::uint64_t>(kNow) + 86400);
  EXPECT_EQ(port.pause_label, "恢复守护（已暂停，剩余约 24 小时）");
  EXPECT_TRUE(log.contains(fmt::format("[guardian] 守护已暂停 24 小时（截止 {}）", kNow + 86400)));
  EXPECT_TRUE(log.contains(fmt::format("[tray] guardian paused 24h (until {})", kNow + 86400)));

  // One hour into the pause it is still running, so the same menu item now resumes.
  now += 3600;
  handle_tray_menu(port, "pause");
  EXPECT_EQ(paused_until(), 0u);
  EXPECT_EQ(port.pause_label, kPauseOffer);
  EXPECT_TRUE(log.contains("[guardian] 守护已由用户恢复"));
  EXPECT_TRUE(log.contains("[tray] guardian resumed by user"));
  EXPECT_EQ(guardian::load_guardian_state().last_maintenance_at, 77u);
}

TEST_F(TrayTest, APauseThatRanOutStartsANewOneWhenTheItemIsUsed) {
  pause_until(kNow + 60);
  port.pause_label = pause_item_label();
  // One second past the deadline the pause has run out, so the item starts a fresh 24-hour pause
  // from the current time.
  now += 61;
  handle_tray_menu(port, "pause");
  EXPECT_EQ(paused_until(), static_cast<std::uint64_t>(now) + 86400);
  EXPECT_EQ(port.pause_label, "恢复守护（已暂停，剩余约 24 小时）");
}

TEST_F(TrayTest, PauseSaturatesInsteadOfWrappingAround) {
  // INT64_MAX equals UINT64_MAX / 2 as an unsigned value, so a 24-hour pause lands 86400 seconds
  // beyond that without wrapping. With a huge hour count, the multiplication saturates at
  // UINT64_MAX.
  now = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(pause_guardian_for_hours(24), std::numeric_limits<std::uint64_t>::max() / 2 + 86400);
  EXPECT_EQ(pause_guardian_for_hours(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(TrayTest, AFailedSaveIsWarnedAndTheLabelComesFromTheFileOnDisk) {
  const testing::LogCapture log;
  // A plain file where the data folder should be makes every save fail.
  std::filesystem::remove_all(data.data_folder());
  std::ofstream(data.data_folder()) << "a file where the data folder should be";

  handle_tray_menu(port, "pause");
  EXPECT_TRUE(log.contains("WARN  quillfen_client] [tray] guardian pause failed: "));
  // The label is read back from disk, where no pause was saved, so it still offers to pause.
  EXPECT_EQ(port.pause_label, kPauseOffer);
  EXPECT_FALSE(resume_guardian());
}

TEST_F(TrayTest, MenuItemsShowScanAndQuit) {
  const testing::LogCapture log;
  port.visible = false;
  handle_tray_menu(port, "show");
  // The window was hidden, so "show" asks for it to be shown.
  EXPECT_EQ(port.calls, std::vector<std::string>{"show"});

  port.calls.clear();
  port.visible = false;
  handle_tray_menu(port, "scan");
  // "scan" shows the window and then points the page at the root route.
  EXPECT_EQ(port.calls, (std::vector<std::string>{"show", "script window.location.hash = '#/'"}));

  port.calls.clear();
  handle_tray_menu(port, "unknown");
  EXPECT_TRUE(port.calls.empty());
  EXPECT_FALSE(port.exit_code);

  // Quitting does not depend on the window being shown.
  port.visible = false;
  handle_tray_menu(port, "quit");
  EXPECT_EQ(port.exit_code, 0);
  EXPECT_TRUE(log.contains("INFO  quillfen_client] [tray] user requested quit"));

  // Without a main window, neither the menu items nor a click reach the port.
  FakeTrayPort windowless;
  windowless.window = false;
  for (const char* id : {"show", "scan"}) handle_tray_menu(windowless, id);
  handle_tray_click(windowless, IconEvent{});
  EXPECT_TRUE(windowless.calls.empty());
}

TEST_F(TrayTest, OnlyALeftButtonReleaseTogglesTheWindow) {
  const IconEvent ignored[] = {
      {IconEventKind::Click, MouseButton::Left, ButtonState::Down},
      {IconEventKind::Click, MouseButton::Right, ButtonState::Up},
      {IconEventKind::Click, MouseButton::Middle, ButtonState::Up},
      {IconEventKind::DoubleClick, MouseButton::Left, ButtonState::Up},
      {IconEventKind::Enter, MouseButton::Left, ButtonState::Up},
      {IconEventKind::Move, MouseButton::Left, ButtonState::Up},
      {IconEventKind::Leave, MouseButton::Left, ButtonState::Up},
  };
  // Every event other than a left-button release on a Click leaves the window alone.
  for (const auto& event : ignored) handle_tray_click(port, event);
  EXPECT_TRUE(port.calls.empty());

  const IconEvent click{IconEventKind::Click, MouseButton::Left, ButtonState::Up};
  handle_tray_click(port, click);
  handle_tray_click(port, click);
  port.visible = std::nullopt;  // unreadable counts as hidden
  handle_tray_click(port, click);
  // The window starts visible, so the first click hides it and the second shows it. Once
  // visibility is unreadable, the third click shows it again.
  EXPECT_EQ(port.calls, (std::vector<std::string>{"hide", "show", "show"}));
}

TEST_F(TrayTest, ClosingTheMainWindowHidesItAndOtherWindowsCloseAsUsual) {
  const testing::LogCapture log;
  // Closing the main window hides it, returns true and keeps the app running.
  EXPECT_TRUE(on_main_window_close(port, "main"));
  EXPECT_EQ(port.visible, false);
  EXPECT_FALSE(port.exit_code);
  EXPECT_TRUE(log.contains("[tray] window hidden, app still running in background"));

  port.calls.clear();
  EXPECT_FALSE(on_main_window_close(port, "other"));
  EXPECT_TRUE(port.calls.empty());
}

// Hidden with no tray host, the window could never come back: the close quits and the log says why.
TEST_F(TrayTest, ClosingTheMainWindowWithoutATrayHostQuits) {
  const testing::LogCapture log;
  // The reason given by the port is repeated in the log.
  port.no_tray_host = "no session bus: refused";
  EXPECT_TRUE(on_main_window_close(port, "main"));
  EXPECT_EQ(port.exit_code, 0);
  EXPECT_TRUE(log.contains("[tray] no tray host (no session bus: refused): closing the window quits"));
  EXPECT_FALSE(log.contains("[tray] window hidden, app still running in background"));

  // Cleared so that the check below sees only what closing the "other" window does.
  port.exit_code.reset();
  EXPECT_FALSE(on_main_window_close(port, "other"));
  EXPECT_FALSE(port.exit_code);
}


// The tray comes last in the setup routine: once the workers run, and a tray that cannot be made ends
// start-up before it is reported complete.
TEST(SetupRoutineTray, IsBuiltAfterTheWorkersAndItsFailureEndsStartUp) {
  // Runs setup once with a tray that builds and once with one that fails, and checks the same
  // order both times.
  for (const bool builds : {true, false}) {
    testing::LogCapture log("quillfen_client=info");
    std::vector<std::string> order;
    const SetupParts parts{
        .hardware_id = [] { return std::string("00112233445566778899aabbccddeeff"); },
        .workers = {{"heartbeat_loop", [&](WorkerContext) { order.push_back("worker"); }}},
        .start_thread = [](std::function<void()> body) -> std::expected<void, std::string> {
          body();
          return {};
        },
        .build_tray = [&]() -> std::expected<void, std::string> {
          order.push_back("tray");
          if (!builds) return std::unexpected(std::string("the tray icon could not be created"));
          return {};
        },
    };
    const auto done = setup_app(shell::AppHandle(nullptr), parts);
    EXPECT_EQ(order, (std::vector<std::string>{"worker", "tray"}));
    // A tray failure makes setup_app return that error, and neither success line is logged.
    EXPECT_EQ(done.has_value(), builds);
    EXPECT_EQ(log.contains("[tray] system tray built"), builds);
    EXPECT_EQ(log.contains("[quillfen] startup complete"), builds);
    if (!builds) {
      EXPECT_EQ(done.error(), "the tray icon could not be created");
    }
  }
}

}  // namespace
}  // namespace quillfen::tray

/*
 * Turns tray menu choices, icon clicks and window close requests into calls on a TrayPort. The
 * pause item toggles: its handler reads the pause left from the guardian state, then clears
 * `paused_until` or sets it 24 hours ahead, and finally rebuilds the item's label from the store.
 */
#include "shell/tray.h"

#include <limits>

#include <fmt/format.h>

#include "guardian/guardian_state.h"
#include "log.h"

namespace quillfen::tray {

namespace {

constexpr std::string_view kMainWindowLabel = "main";
constexpr std::uint64_t kHourSecs = 3600;

// Computes now + hours·3600, pinned to the largest uint64 when the product or the sum overflows,
// so a huge pause becomes endless instead of wrapping into the past; 24 hours gives a span of
// 86400 seconds.
std::uint64_t saturating_deadline(std::uint64_t now, std::uint64_t hours) {
  std::uint64_t span = 0;
  std::uint64_t at = 0;
  if (__builtin_mul_overflow(hours, kHourSecs, &span) || __builtin_add_overflow(now, span, &at)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return at;
}

void show(TrayPort& port) {
  if (port.has_main_window()) port.show_main_window();
}

}  // namespace

std::uint64_t guardian_pause_remaining() {
  const auto paused_until = guardian::load_guardian_state().paused_until;
  const auto now = guardian::now_unix_secs();
  return paused_until > now ? paused_until - now : 0;
}

std::string pause_item_label() {
  const auto remaining = guardian_pause_remaining();
  if (remaining == 0) return "暂停守护 (24h)";
  // Rounds up: 3600 seconds left shows 1 hour and 3601 shows 2, so the label never says 0 hours
  // while paused.
  return fmt::format("恢复守护（已暂停，剩余约 {} 小时）", remaining / kHourSecs + (remaining % kHourSecs != 0 ? 1 : 0));
}

std::expected<std::uint64_t, std::string> pause_guardian_for_hours(std::uint64_t hours) {
  auto saved = guardian::update_guardian_state([hours](guardian::GuardianState& state) {
    state.paused_until = saturating_deadline(guardian::now_unix_secs(), hours);
  });
  if (!saved) return std::unexpected(saved.error());
  log::info(guardian::kTarget, "[guardian] 守护已暂停 {} 小时（截止 {}）", hours, saved->paused_until);
  return saved->paused_until;
}

std::expected<void, std::string> resume_guardian() {
  auto saved = guardian::update_guardian_state([](guardian::GuardianState& state) { state.paused_until = 0; });
  if (!saved) return std::unexpected(saved.error());
  log::info(guardian::kTarget, "[guardian] 守护已由用户恢复");
  return {};
}

void handle_tray_menu(TrayPort& port, std::string_view id) {
  if (id == "show") {
    show(port);
  } else if (id == "scan") {
    if (!port.has_main_window()) return;
    port.show_main_window();
    port.run_script("window.location.hash = '#/'");
  } else if (id == kPauseItem) {
    // The branch follows the stored state at the moment of the choice, not the label's text; an
    // expired pause counts as not paused.
    if (guardian_pause_remaining() > 0) {
      if (auto resumed = resume_guardian(); resumed) {
        log::info(log::kRootTarget, "[tray] guardian resumed by user");
      } else {
        log::warn(log::kRootTarget, "[tray] guardian resume failed: {}", resumed.error());
      }
    } else {
      if (auto paused = pause_guardian_for_hours(kPauseHours); paused) {
        log::info(log::kRootTarget, "[tray] guardian paused 24h (until {})", *paused);
      } else {
        log::warn(log::kRootTarget, "[tray] guardian pause failed: {}", paused.error());
      }
    }
    // Runs after success and failure alike, so the label is rebuilt from the store whatever
    // happened.
    port.set_pause_label(pause_item_label());
  } else if (id == "quit") {
    log::info(log::kRootTarget, "[tray] user requested quit");
    port.exit(0);
  }
}

void handle_tray_click(TrayPort& port, const IconEvent& event) {
  if (event.kind != IconEventKind::Click || event.button != MouseButton::Left || event.state != ButtonState::Up) return;
  if (!port.has_main_window()) return;
  // A visibility that cannot be read counts as hidden, so the click shows the window.
  if (port.main_window_visible().value_or(false)) {
    port.hide_main_window();
  } else {
    port.show_main_window();
  }
}

bool on_main_window_close(TrayPort& port, std::string_view window_label) {
  if (window_label != kMainWindowLabel) return false;
  // Without a tray host a hidden window could not come back, so the close ends the application
  // instead; both branches answer true because the plain close is replaced either way.
  if (auto host = port.tray_host(); !host) {
    log::info(log::kRootTarget, "[tray] no tray host ({}): closing the window quits", host.error());
    port.exit(0);
    return true;
  }
  port.hide_main_window();
  log::info(log::kRootTarget, "[tray] window hidden, app still running in background");
  return true;
}

}  // namespace quillfen::tray

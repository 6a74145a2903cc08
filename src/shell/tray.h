#pragma once

// The tray icon's menu and clicks and the main window's close, as plain functions over a TrayPort, so
// that they run the same against the real window and against a test's stand-in.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillfen::tray {

inline constexpr std::string_view kPauseItem = "pause";
inline constexpr std::uint64_t kPauseHours = 24;

// What the handlers need of the window system; everything runs on the main thread.
class TrayPort {
 public:
  virtual ~TrayPort() = default;
  virtual bool has_main_window() = 0;
  // Shows the main window and gives it the focus.
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  // None when the visibility cannot be read.
  virtual std::optional<bool> main_window_visible() = 0;
  // Runs `script` in the main window's page; its result is ignored.
  virtual void run_script(const std::string& script) = 0;
  virtual void set_pause_label(const std::string& label) = 0;
  // Ends the application with `code`.
  virtual void exit(int code) = 0;
  // Whether a tray host shows the icon, from which a hidden main window can come back; the error says why
  // there is none.
  virtual std::expected<void, std::string> tray_host() = 0;
};

// Seconds of the guardian's pause left; 0 when it is not paused.
std::uint64_t guardian_pause_remaining();
// The pause item's label: the pause left in whole hours, rounded up, or the offer to pause.
std::string pause_item_label();
// Pauses the guardian from now for `hours`; answers the new `paused_until`.
std::expected<std::uint64_t, std::string> pause_guardian_for_hours(std::uint64_t hours);
std::expected<void, std::string> resume_guardian();

// A menu choice, by the item's id.
void handle_tray_menu(TrayPort& port, std::string_view id);

enum class IconEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

struct IconEvent {
  IconEventKind kind = IconEventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

// A mouse event on the icon: the left button's release toggles the main window.
void handle_tray_click(TrayPort& port, const IconEvent& event);

// A close request of a window: the main window is hidden instead, or, where no tray host could bring it
// back, the application exits with code 0. True when the close is cancelled.
bool on_main_window_close(TrayPort& port, std::string_view window_label);

}  // namespace quillfen::tray

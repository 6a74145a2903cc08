#pragma once

// The fixed configuration the desktop shell is built from: identity, main window, tray identity,
// icons, self-update settings, the capability set and the embedded web interface.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "shell/assets.h"

namespace quillfen::shell {

struct Identity {
  std::string_view product_name;
  std::string_view version;
  std::string_view package_name;
  std::string_view identifier;
};

struct WindowConfig {
  std::string_view label;
  std::string_view content;  // the start page among the embedded assets
  std::string_view title;
  int width;
  int height;
  int min_width;
  int min_height;
};

struct TrayIdentity {
  std::string_view id;
  std::string_view icon;
  std::string_view tooltip;
};

// The update feed's path on the download site, and the variable that names another feed (tests point it
// at a stand-in on this machine). Whatever feed is read, installers are checked against the built-in key.
inline constexpr std::string_view kFeedPath = "/downloads/pc/latest.json";
inline constexpr const char* kUpdateFeedVariable = "QUILLFEN_UPDATE_FEED";

struct UpdateSettings {
  std::string feed_url;
  std::string public_key;  // base64 of the two-line public key file
};

// The shell's own operations (named "plugin:…") that the page may call. Commands of the core need no grant.
struct Capability {
  std::string_view identifier;
  std::string_view window;  // the one window granted
  std::span<const std::string_view> operations;

  bool allows(std::string_view operation) const;
};

struct AppContext {
  Identity identity;
  WindowConfig main_window;
  TrayIdentity tray;
  std::span<const std::string_view> icons;
  std::string_view window_icon;
  UpdateSettings updater;
  Capability capability;
  const AssetTable* web;
  const AssetTable* icon_files;
};

// The scheme and origin under which the embedded web interface is served.
inline constexpr std::string_view kAppScheme = "quillfen";
inline constexpr std::string_view kAppOrigin = "quillfen://localhost";

std::expected<AppContext, std::string> build_context();

// The checks build_context makes; a broken value makes start-up fail instead of misbehaving later.
std::expected<void, std::string> validate_context(const AppContext& context);

}  // namespace quillfen::shell

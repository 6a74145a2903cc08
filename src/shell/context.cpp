/*
 * Builds the shell's fixed AppContext and refuses to start from a broken one. build_context fills
 * in identity, window, tray, icons, update settings, the capability grant and the asset tables,
 * taking the update feed from the environment when that address passes check_feed_url and from the
 * built-in site otherwise. validate_context then requires a valid feed address, a public key of
 * the expected shape, the start page among the web assets and every icon among the icon files.
 * Capability::allows answers by binary search, which the compile-time sortedness check keeps
 * correct.
 */
#include "shell/context.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "cloud_client.h"
#include "encoding.h"
#include "log.h"
#include "platform/platform.h"
#include "settings.h"
#include "version.h"

namespace quillfen::shell {

namespace {

constexpr std::string_view kTarget = "quillfen_client::shell";
// The icon files are keyed without the "icons" folder: "icons/32x32.png" is looked up as
// "/32x32.png".
constexpr std::string_view kIcons[] = {"icons/32x32.png", "icons/128x128.png", "icons/icon.ico"};

// Sorted, so that a lookup is a binary search.
constexpr std::string_view kAllowedOperations[] = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:autostart|disable",
    "plugin:autostart|enable",
    "plugin:autostart|is_enabled",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|exit",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
};

// The public key file: a comment line, then base64 of "Ed", an 8-byte key id and the 32-byte key.
std::expected<void, std::string> check_public_key(std::string_view encoded) {
  // The whole key file is itself base64; a decoding error's text follows "the update public key
  // is".
  const auto file = encoding::decode_base64(encoded);
  if (!file) return std::unexpected(fmt::format("the update public key is {}", file.error()));
  const auto newline = file->find('\n');
  if (newline == std::string::npos) return std::unexpected(std::string("the update public key has no key line"));
  // The key line is everything after the first newline; trailing CR and LF are stripped, so a file
  // ending in a newline or using CRLF still decodes.
  std::string_view key_line = std::string_view(*file).substr(newline + 1);
  while (!key_line.empty() && (key_line.back() == '\n' || key_line.back() == '\r')) key_line.remove_suffix(1);
  const auto key = encoding::decode_base64(key_line);
  // 42 bytes is the two-byte "Ed" prefix, the 8-byte key id and the 32-byte key; any other length
  // or prefix is refused. Only the shape is checked here.
  if (!key || key->size() != 42 || !key->starts_with("Ed")) {
    return std::unexpected(std::string("the update public key is not an Ed25519 key"));
  }
  return {};
}

// std::binary_search on an unsorted range gives wrong answers silently; this turns an out-of-order
// entry into a build failure.
static_assert(std::ranges::is_sorted(kAllowedOperations), "binary search needs the list sorted");

// https, or http to this machine for tests; no query, fragment or user information; the feed's own path.
// The reason for a refusal does not repeat the address, which may hold a password.
std::expected<void, std::string> check_feed_url(std::string_view url) {
  // The rules on scheme, host and address parts come from cloud::check_api_base, and its refusal
  // is passed on unchanged.
  if (auto checked = cloud::check_api_base(url); !checked) return checked;
  if (!url.ends_with(kFeedPath)) return std::unexpected(fmt::format("not an address ending in {}", kFeedPath));
  return {};
}

std::string update_feed_url() {
  // When the variable is unset, the built-in feed is used; when it is set but refused, the refusal
  // is logged and the built-in feed is used too, so a bad setting never stops start-up.
  const auto configured = platform::host().env(kUpdateFeedVariable);
  if (!configured) return fmt::format("{}{}", settings::kUpdateSite, kFeedPath);
  if (auto checked = check_feed_url(*configured); !checked) {
    log::error(kTarget, "[shell] {} refused: {}; using the built-in feed", kUpdateFeedVariable, checked.error());
    return fmt::format("{}{}", settings::kUpdateSite, kFeedPath);
  }
  return *configured;
}

}  // namespace

bool Capability::allows(std::string_view operation) const {
  // Matches whole names only: "plugin:window|title" is allowed, while "plugin:window|title2" and
  // "plugin:window" are not. The span must be sorted for the search to hold.
  return std::binary_search(operations.begin(), operations.end(), operation);
}

std::expected<void, std::string> validate_context(const AppContext& context) {
  // The check is repeated here because validate_context may be given a context that did not come
  // from update_feed_url.
  if (!check_feed_url(context.updater.feed_url)) {
    return std::unexpected(fmt::format("the update feed {} is not an https address of the feed", context.updater.feed_url));
  }
  if (auto key = check_public_key(context.updater.public_key); !key) return key;
  // A null web table fails the same way as a missing page. Asset keys carry a leading slash, so
  // "index.html" is looked up as "/index.html".
  if (context.web == nullptr || !contains(*context.web, fmt::format("/{}", context.main_window.content))) {
    return std::unexpected(fmt::format("the web interface has no {}", context.main_window.content));
  }
  for (const auto icon : context.icons) {
    // find('/') returns npos for a name without a slash, and npos + 1 wraps to 0, so the whole
    // name is kept: "icon.ico" becomes "/icon.ico".
    const auto key = fmt::format("/{}", icon.substr(icon.find('/') + 1));
    // The first missing icon ends the check; the ones after it are not reported.
    if (context.icon_files == nullptr || !contains(*context.icon_files, key)) {
      return std::unexpected(fmt::format("the icon {} is missing", icon));
    }
  }
  return {};
}

std::expected<AppContext, std::string> build_context() {
  // update_feed_url runs during this initialisation, so the environment is read once, when the
  // context is built.
  AppContext context{
      .identity = {.product_name = "Kelpwise",
                   .version = kVersion,
                   .package_name = "quillfen-client",
                   .identifier = "cn.kelpwise.client"},
      .main_window = {.label = "main",
                      .content = "index.html",
                      .title = "Kelpwise — 电脑自动修",
                      .width = 1200,
                      .height = 800,
                      .min_width = 900,
                      .min_height = 600},
      .tray = {.id = "quillfen-tray", .icon = "icons/32x32.png", .tooltip = "Kelpwise — 默默守护您的电脑"},
      .icons = kIcons,
      .window_icon = "icons/icon.ico",
      .updater = {.feed_url = update_feed_url(),
                  .public_key = std::string(settings::kUpdatePublicKey)},
      .capability = {.identifier = "default", .window = "main", .operations = kAllowedOperations},
      .web = &web_assets(),
      .icon_files = &icon_assets(),
  };
  // Any failed check becomes the error returned to the caller, so no context that failed a check
  // is ever returned.
  if (auto valid = validate_context(context); !valid) return std::unexpected(valid.error());
  return context;
}

}  // namespace quillfen::shell

/*
 * Accepts a link only if libcurl's parser finds an https address with a host and no user
 * information, then passes it to the platform's browser opener, logging just the host.
 */
#include "shell/outside_links.h"

#include <memory>

#include <curl/curl.h>

#include "log.h"
#include "platform/platform.h"

namespace quillfen::shell {

namespace {

constexpr std::string_view kTarget = "quillfen_client::shell";

// Copies one part of a parsed URL. A part that is absent or cannot be read comes back as none.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

}  // namespace

std::optional<std::string> browser_host(std::string_view uri) {
  const std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(uri).c_str(), 0) != CURLUE_OK) return std::nullopt;
  // A missing scheme gives none, which is not equal to https, so it is refused the same way.
  if (part(url.get(), CURLUPART_SCHEME) != "https") return std::nullopt;
  if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD)) return std::nullopt;
  auto host = part(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  return host;
}

bool open_outside_link(std::string_view uri) {
  // The address itself may carry an order's or a ticket's token: only its host is logged.
  const auto host = browser_host(uri);
  if (!host) {
    log::warn(kTarget, "[shell] refused to open a link that is not an https address");
    return false;
  }
  const auto& open = platform::host().open_in_browser;
  if (!open) {
    log::error(kTarget, "[shell] could not open a page of {} in the browser: this system has no opener for links", *host);
    return false;
  }
  if (auto opened = open(uri); !opened) {
    log::error(kTarget, "[shell] could not open a page of {} in the browser: {}", *host, opened.error());
    return false;
  }
  log::info(kTarget, "[shell] opened a page of {} in the browser", *host);
  return true;
}

bool open_outside_link(std::string_view uri, const AppHandle& app) {
  if (open_outside_link(uri)) return true;
  // The page gets the address only if it passed browser_host, so a refused link is reported as
  // null rather than echoed back.
  app.emit("outside-link-failed", browser_host(uri) ? Json(std::string(uri)) : Json(nullptr));
  return false;
}

}  // namespace quillfen::shell

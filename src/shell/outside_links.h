#pragma once

// Links the page opens in a new window leave the program: an https address goes to the user's browser,
// anything else is refused. The window never opens a second view of its own.

#include <optional>
#include <string>
#include <string_view>

#include "shell/bridge.h"

namespace quillfen::shell {

// The host of an https address (user information is refused, as it can dress one site up as another);
// none for any other address.
std::optional<std::string> browser_host(std::string_view uri);

// Hands `uri` to the browser when it is an https address and logs what it did. Answers whether it went.
bool open_outside_link(std::string_view uri);

// The same, and a link that did not open is reported to the page ("outside-link-failed"), with the address
// when it is one the user may open by hand: for the page's own new windows, and for a link the core opens
// on its own (a cashier the service named in its answer to an order; the page never names that address).
bool open_outside_link(std::string_view uri, const AppHandle& app);

}  // namespace quillfen::shell

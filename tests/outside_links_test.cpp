/*
 * Checks that only https links with a host leave for the browser. browser_host extracts the host
 * or refuses the link; open_outside_link hands the whole link to the host's open_in_browser and
 * logs only the host, or logs the refusal or the browser's error and returns false.
 */
#include "shell/outside_links.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/log_capture.h"

namespace quillfen::shell {
namespace {

TEST(OutsideLinks, OnlyHttpsAddressesWithAHostGoToTheBrowser) {
  struct Case {
    std::string uri;
    std::optional<std::string> host;
  };
  // The scheme is matched without regard to letter case, and a bracketed IPv6 host keeps its
  // brackets and loses the port; a link with user information before "@" is refused, as is one
  // with an empty host.
  const Case cases[] = {
      {"https://pay.example/order?token=abc#done", "pay.example"},
      {"HTTPS://portal.example/portal/#/credit", "portal.example"},
      {"https://[2001:db8::1]:8443/x", "[2001:db8::1]"},
      {"http://pay.example/order", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"quillfen://localhost/index.html", std::nullopt},
      {"data:text/html,<script>alert(1)</script>", std::nullopt},
      {"https://bank.example@evil.example/", std::nullopt},
      {"https://", std::nullopt},
      {"", std::nullopt},
      {"not an address", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_host(c.uri), c.host) << c.uri;
}

TEST(OutsideLinks, TheBrowserGetsTheWholeAddressAndTheLogOnlyItsHost) {
  std::vector<std::string> opened;
  auto host = platform::real_host();
  host.open_in_browser = [&](std::string_view url) -> std::expected<void, std::string> {
    opened.emplace_back(url);
    return {};
  };
  const platform::ScopedHost scoped(std::move(host));
  testing::LogCapture log;

  EXPECT_TRUE(open_outside_link("https://pay.example/order?token=abc"));
  // The refused link never reaches open_in_browser, so only one address is recorded.
  EXPECT_FALSE(open_outside_link("http://pay.example/order?token=abc"));
  EXPECT_EQ(opened, std::vector<std::string>{"https://pay.example/order?token=abc"});
  EXPECT_TRUE(log.contains("[shell] opened a page of pay.example in the browser"));
  EXPECT_TRUE(log.contains("[shell] refused to open a link that is not an https address"));
  // The query, which may carry a token, never reaches the log.
  EXPECT_FALSE(log.contains("token=abc"));
}

TEST(OutsideLinks, ABrowserThatCannotBeStartedIsLoggedAndAnswered) {
  auto host = platform::real_host();
  host.open_in_browser = [](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("xdg-open could not be started: No such file or directory"));
  };
  const platform::ScopedHost scoped(std::move(host));
  testing::LogCapture log;
  EXPECT_FALSE(open_outside_link("https://pay.example/"));
  // The browser's error text follows the host after a colon.
  EXPECT_TRUE(log.contains("[shell] could not open a page of pay.example in the browser: xdg-open could not be started"));
}

}  // namespace
}  // namespace quillfen::shell

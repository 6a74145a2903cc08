#include "shell/context.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/platform.h"
#include "support/log_capture.h"

namespace quillfen::shell {
namespace {

using ::testing::HasSubstr;

AppContext built() {
  auto context = build_context();
  if (!context) ADD_FAILURE() << context.error();
  return context.value_or(AppContext{});
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A public key file as the signing tool writes it: a comment line, then the key line.
std::string key_file(std::string_view key_bytes, std::string_view comment = "untrusted comment: test key") {
  return base64(fmt::format("{}\n{}\n", comment, base64(key_bytes)));
}

std::string ed25519_key_bytes() { return "Ed" + std::string(8, '\x11') + std::string(32, '\x22'); }

TEST(BuildContext, MainWindowTrayAndUpdater) {
  const auto context = built();
  EXPECT_EQ(context.identity.version, "1.1.0");

  const auto& window = context.main_window;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Kelpwise — 电脑自动修");
  EXPECT_EQ(window.width, 1200);
  EXPECT_EQ(window.height, 800);
  EXPECT_EQ(window.min_width, 900);
  EXPECT_EQ(window.min_height, 600);
  EXPECT_EQ(window.content, "index.html");

  EXPECT_EQ(context.tray.id, "quillfen-tray");
  EXPECT_EQ(context.tray.icon, "icons/32x32.png");
  EXPECT_EQ(context.tray.tooltip, "Kelpwise — 默默守护您的电脑");

  EXPECT_TRUE(context.updater.feed_url.starts_with("https://")) << context.updater.feed_url;
  EXPECT_TRUE(context.updater.feed_url.ends_with("/downloads/pc/latest.json")) << context.updater.feed_url;
  EXPECT_EQ(context.updater.public_key.size(), 152u);

  EXPECT_EQ(context.capability.window, "main");
  ASSERT_NE(context.web, nullptr);
  ASSERT_NE(context.icon_files, nullptr);
  EXPECT_TRUE(validate_context(context).has_value());
}

TEST(BuildContext, TheFeedVariableNamesAnHttpsFeedOrOneOnThisMachineOnly) {
  const std::string built_in = built().updater.feed_url;
  struct Case {
    std::string value;
    bool taken;
  };
  const Case cases[] = {
      {"https://mirror.example/downloads/pc/latest.json", true},
      {"http://127.0.0.1:8123/downloads/pc/latest.json", true},
      {"http://mirror.example/downloads/pc/latest.json", false},
      {"http://user:secret@127.0.0.1/downloads/pc/latest.json", false},
      {"https://mirror.example/downloads/pc/latest.json?channel=beta", false},
      {"https://mirror.example/other.json", false},
  };
  for (const auto& c : cases) {
    auto host = platform::real_host();
    host.env = [&](std::string_view name) -> std::optional<std::string> {
      if (name == kUpdateFeedVariable) return c.value;
      return std::nullopt;
    };
    const platform::ScopedHost scoped(std::move(host));
    testing::LogCapture log;
    const auto context = built();
    EXPECT_EQ(context.updater.feed_url, c.taken ? c.value : built_in) << c.value;
    EXPECT_EQ(log.contains("QUILLFEN_UPDATE_FEED refused"), !c.taken) << c.value;
    EXPECT_FALSE(log.contains("secret"));
  }
}

TEST(ValidateContext, AcceptsAHandMadeEd25519Key) {
  auto context = built();
  context.updater.public_key = key_file(ed25519_key_bytes());
  EXPECT_TRUE(validate_context(context).has_value());
}

struct Refusal {
  std::string name;
  std::function<void(AppContext&)> damage;
  std::string mentions;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class ValidateContextRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(ValidateContextRefuses, ABrokenValue) {
  auto context = built();
  GetParam().damage(context);
  const auto valid = validate_context(context);
  ASSERT_FALSE(valid.has_value());
  EXPECT_THAT(valid.error(), HasSubstr(GetParam().mentions));
}

const AssetTable kEmptyTable{};

INSTANTIATE_TEST_SUITE_P(
    Context, ValidateContextRefuses,
    ::testing::Values(
        Refusal{"HttpFeed",
                [](AppContext& c) { c.updater.feed_url = "http://dl.kelpwise.cn/downloads/pc/latest.json"; }, "feed"},
        Refusal{"FeedWithAnotherPath",
                [](AppContext& c) { c.updater.feed_url = "https://dl.kelpwise.cn/downloads/mac/latest.json"; },
                "feed"},
        Refusal{"FeedWithSuffixAfterPath",
                [](AppContext& c) { c.updater.feed_url = "https://dl.kelpwise.cn/downloads/pc/latest.json?x=1"; },
                "feed"},
        Refusal{"EmptyKey", [](AppContext& c) { c.updater.public_key.clear(); }, "public key"},
        Refusal{"KeyNotBase64", [](AppContext& c) { c.updater.public_key = "not base64!!"; }, "public key"},
        Refusal{"KeyWithBrokenLength", [](AppContext& c) { c.updater.public_key.pop_back(); }, "public key"},
        Refusal{"KeyWithoutKeyLine",
                [](AppContext& c) { c.updater.public_key = base64("untrusted comment: only a comment"); },
                "public key"},
        Refusal{"KeyLineNotBase64",
                [](AppContext& c) { c.updater.public_key = base64("untrusted comment: x\n@@@@\n"); },
                "Ed25519"},
        Refusal{"KeyLineOfAnotherAlgorithm",
                [](AppContext& c) {
                  c.updater.public_key = key_file("Xy" + std::string(8, '\x11') + std::string(32, '\x22'));
                },
                "Ed25519"},
        Refusal{"KeyLineTooShort",
                [](AppContext& c) { c.updater.public_key = key_file(ed25519_key_bytes().substr(0, 41)); },
                "Ed25519"},
        Refusal{"KeyLineTooLong",
                [](AppContext& c) { c.updater.public_key = key_file(ed25519_key_bytes() + "!"); }, "Ed25519"},
        Refusal{"WebTableWithoutStartPage", [](AppContext& c) { c.web = &kEmptyTable; }, "index.html"},
        Refusal{"NoWebTable", [](AppContext& c) { c.web = nullptr; }, "index.html"},
        Refusal{"StartPageNotInTable", [](AppContext& c) { c.main_window.content = "start.html"; }, "start.html"},
        Refusal{"IconsMissing", [](AppContext& c) { c.icon_files = &kEmptyTable; }, "icons/32x32.png"},
        Refusal{"NoIconTable", [](AppContext& c) { c.icon_files = nullptr; }, "icon"},
        Refusal{"IconTableWithoutIcons", [](AppContext& c) { c.icon_files = &web_assets(); }, "icon"}),
    [](const auto& info) { return info.param.name; });

// ---- the capability ----

TEST(Capability, AllowsWhatThePageCalls) {
  const auto capability = built().capability;
  for (const std::string_view op :
       {"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten", "plugin:process|exit",
        "plugin:process|restart", "plugin:autostart|enable", "plugin:updater|check",
        "plugin:updater|download_and_install"}) {
    EXPECT_TRUE(capability.allows(op)) << op;
  }
}

TEST(Capability, RefusesWindowChangesAndNearMisses) {
  const auto capability = built().capability;
  for (const std::string_view op :
       {"plugin:window|hide", "plugin:window|show", "plugin:window|close", "plugin:window|destroy",
        "plugin:window|set_size", "plugin:window|set_position", "plugin:window|set_title", "plugin:window|minimize",
        "plugin:window|set_fullscreen", "plugin:window|create", "plugin:webview|create_webview_window",
        "plugin:webview|navigate", "plugin:app|version ", " plugin:app|version", "Plugin:app|version",
        "plugin:app|Version", "plugin:app|versio", "plugin:app/version", "app|version",
        "version", "plugin:shell|open", "plugin:fs|read_file", ""}) {
    EXPECT_FALSE(capability.allows(op)) << '"' << op << '"';
  }
  EXPECT_FALSE(capability.allows(std::string_view("plugin:app|version\0", 19)));
}

// Whatever shell operation the built web interface names must be granted, or the page breaks at run time.
TEST(Capability, AllowsEveryOperationTheBuiltPageNames) {
  const auto capability = built().capability;
  const std::regex operation(R"(plugin:[A-Za-z_]+\|[A-Za-z_]+)");
  std::set<std::string> found;
  for (const auto& item : std::filesystem::recursive_directory_iterator(QUILLFEN_WEB_DIST)) {
    if (!item.is_regular_file()) continue;
    std::ifstream in(item.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (auto it = std::sregex_iterator(text.begin(), text.end(), operation); it != std::sregex_iterator(); ++it) {
      found.insert(it->str());
    }
  }
  EXPECT_TRUE(found.contains("plugin:app|version")) << "the page asks for its version at start";
  for (const auto& op : found) EXPECT_TRUE(capability.allows(op)) << op;
}

}  // namespace
}  // namespace quillfen::shell

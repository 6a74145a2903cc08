// Start at login: the entry in the user's autostart folder, driven through the page's shell operations.
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "lib.h"
#include "platform/platform.h"
#include "shell/bridge.h"
#include "support/log_capture.h"
#include "support/recording_port.h"
#include "support/temp_data_folder.h"

namespace quillfen::shell {
namespace {

namespace fs = std::filesystem;

// The cases trace the escaping. The whole path goes inside double quotes. A double quote, dollar
// sign or backtick gets two backslashes in front of it, and a backslash becomes four, as the raw
// strings show: a"b comes out as a\\"b. A percent sign is doubled, so 100%/%f comes out as
// 100%%/%%f. A real newline becomes the two characters \n. Spaces, shell punctuation and non-ASCII
// text pass through unchanged.
TEST(DesktopExecValue, QuotesTheProgramAsOneArgumentWithEveryEscape) {
  const struct {
    std::string program;
    std::string exec;
  } cases[] = {
      {"/usr/bin/quillfen-client", R"("/usr/bin/quillfen-client")"},
      {"/opt/My Apps/client", R"("/opt/My Apps/client")"},
      {"/opt/a\"b/c", R"("/opt/a\\"b/c")"},
      {"/opt/$HOME/`id`", R"("/opt/\\$HOME/\\`id\\`")"},
      {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
      {"/opt/100%/%f", R"("/opt/100%%/%%f")"},
      {"/opt/two\nlines", R"("/opt/two\nlines")"},
      {"/opt/客户端/a;b&c|d", R"("/opt/客户端/a;b&c|d")"},
  };
  for (const auto& c : cases) {
    const auto exec = platform::desktop_exec_value(c.program);
    ASSERT_TRUE(exec) << c.program;
    EXPECT_EQ(*exec, c.exec) << c.program;
  }
  // An empty program path yields no value at all.
  EXPECT_FALSE(platform::desktop_exec_value(""));
  EXPECT_FALSE(platform::desktop_exec_value("/opt/\xff/client")) << "a desktop entry holds UTF-8 only";
}

// Each test gets a remembered program with arguments, and a host whose configuration home is a
// fresh temporary folder. The destructor puts back the program remembered before and deletes that
// folder. Members initialise in declaration order, so base comes before config_home, context comes
// before entry, and the saved program is read before the constructor body replaces it.
class StartAtLogin : public ::testing::Test {
 protected:
  // Runs in the body, after saved_file and saved_arguments have captured what was remembered
  // before, so the destructor can restore it.
  StartAtLogin() { platform::remember_program(program, {"client", "--automation"}); }
  ~StartAtLogin() override {
    platform::remember_program(saved_file, saved_arguments);
    fs::remove_all(base);
  }

  // Copies the real host and changes only the folder lookup. RoamingAppData answers with
  // config_home, or with its error text, and every other folder goes to the real lookup, captured
  // as real. The autostart folder is looked for under whatever RoamingAppData answers.
  platform::Host host_with_config_home(std::expected<fs::path, std::string> config_home) {
    auto host = platform::real_host();
    host.known_folder = [config_home, real = host.known_folder](platform::KnownFolder folder) {
      return folder == platform::KnownFolder::RoamingAppData ? config_home : real(folder);
    };
    return host;
  }

  // The operation's reply: {"ok": …, "value" or "error": …}.
  Json call(const std::string& operation) {
    // Filled in one of two ways: by the port when the bridge replies through it, or here from the
    // text receive returns when it refuses the message at once. get() waits for whichever comes
    // first.
    std::promise<Json> reply;
    const Json request{{"id", 1}, {"cmd", operation}, {"args", Json::object()}};
    // The request travels as a JSON string inside an envelope that marks it as coming from the top
    // frame at the app's own address.
    const Json envelope{{"top", true}, {"url", "quillfen://localhost/index.html"}, {"request", request.dump()}};
    // Captures the local promise by reference, so the hook must be cleared before call returns.
    port->on_reply = [&](const std::string& text) { reply.set_value(Json::parse(text)); };
    if (auto refused = bridge.receive(envelope.dump())) reply.set_value(Json::parse(*refused));
    Json answer = reply.get_future().get();
    port->on_reply = nullptr;
    return answer;
  }

  std::string entry_content() const {
    std::ifstream in(entry);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // mkdtemp replaces the trailing XXXXXX in the buffer in place, so pattern itself ends up naming
  // the new folder. A failure throws, and the fixture is never built.
  static fs::path make_temporary_folder() {
    std::string pattern = (fs::temp_directory_path() / "quillfen-autostart-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    return pattern;
  }

  fs::path base = make_temporary_folder();
  fs::path config_home = base / "config";
  const fs::path saved_file = platform::program_file();
  const std::vector<std::string> saved_arguments = platform::program_arguments();
  const fs::path program = "/opt/Kelpwise Client/quillfen-client";
  AppContext context = *build_context();
  // The entry's file name is the app identifier followed by .desktop, inside config/autostart
  // under the temporary base.
  fs::path entry = config_home / "autostart" / (std::string(context.identity.identifier) + ".desktop");
  platform::ScopedHost host{host_with_config_home(config_home)};
  // Kept for the failures test, which looks for the shell's log line when enabling fails.
  testing::LogCapture log{"quillfen_client=info"};
  std::shared_ptr<testing::RecordingPort> port = std::make_shared<testing::RecordingPort>();
  // Every command that reaches run is refused with "no commands here". The autostart operations
  // are answered before it, which is why the tests below can see ok true.
  Bridge bridge{context, port,
                {.run = [](Invocation invocation) { invocation.responder.reject("no commands here"); }}};
};

TEST_F(StartAtLogin, EnableWritesAnEntryThatStartsTheProgramWithoutArgumentsAndDisableRemovesIt) {
  // No entry exists yet, so is_enabled answers ok with false, not an error.
  const Json before = call("plugin:autostart|is_enabled");
  EXPECT_EQ(before["ok"], true);
  EXPECT_EQ(before["value"], false);

  EXPECT_EQ(call("plugin:autostart|enable")["ok"], true);
  // Name comes from the app's identity, and Exec holds only the quoted program path, without the
  // remembered client and --automation arguments.
  EXPECT_EQ(entry_content(),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Kelpwise\n"
            "Exec=\"/opt/Kelpwise Client/quillfen-client\"\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(call("plugin:autostart|is_enabled")["value"], true);
  EXPECT_EQ(call("plugin:autostart|enable")["ok"], true) << "enabling twice is no error";

  EXPECT_EQ(call("plugin:autostart|disable")["ok"], true);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(call("plugin:autostart|is_enabled")["value"], false);
  EXPECT_EQ(call("plugin:autostart|disable")["ok"], true) << "disabling what is off is no error";
  EXPECT_TRUE(fs::is_empty(entry.parent_path())) << "no temporary file is left behind";
}

TEST_F(StartAtLogin, AnEntryTheDesktopHidCountsAsOffUntilEnabledAgain) {
  // Either key hides the entry. Each round writes a hand-made entry with Exec=x, and enable must
  // rewrite it into one that counts as on.
  for (const char* hiding : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    SCOPED_TRACE(hiding);
    fs::create_directories(entry.parent_path());
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Kelpwise\nExec=x\n" << hiding << "\n";
    EXPECT_EQ(call("plugin:autostart|is_enabled")["value"], false);
    EXPECT_EQ(call("plugin:autostart|enable")["ok"], true);
    EXPECT_EQ(call("plugin:autostart|is_enabled")["value"], true);
  }
  // The same keys in another group of the file say nothing about the entry.
  std::ofstream(entry) << "[Desktop Entry]\nExec=x\n[Desktop Action quiet]\nHidden=true\n";
  EXPECT_EQ(call("plugin:autostart|is_enabled")["value"], true);
}

TEST_F(StartAtLogin, FailuresReachThePageAndWriteNothing) {
  // With an empty program file, enable fails before any folder is made, as the check on
  // config_home shows.
  platform::remember_program("", {});
  const Json unknown = call("plugin:autostart|enable");
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["error"], "the program's file is not known");
  EXPECT_FALSE(fs::exists(config_home));

  platform::remember_program(program, {});
  fs::create_directories(config_home);
  // A plain file at the autostart path makes creating the folder fail. The failure both reaches
  // the page and is logged with the shell prefix.
  std::ofstream(config_home / "autostart") << "a file where the folder belongs";
  EXPECT_EQ(call("plugin:autostart|enable")["ok"], false);
  EXPECT_TRUE(log.contains("[shell] start at login not enabled: "));
  fs::remove(config_home / "autostart");

  // With a folder at the entry's own path, is_enabled fails instead of answering false, and enable
  // leaves the folder in place.
  fs::create_directories(entry);  // a folder where the entry belongs
  EXPECT_EQ(call("plugin:autostart|is_enabled")["ok"], false);
  EXPECT_EQ(call("plugin:autostart|enable")["ok"], false);
  EXPECT_TRUE(fs::is_directory(entry));

  // This second host overrides the fixture's for the rest of the test. The lookup's error text is
  // passed on after a fixed prefix, and all three operations fail the same way.
  platform::ScopedHost homeless{host_with_config_home(std::unexpected(std::string("no home folder (HOME is not set)")))};
  for (const char* operation : {"plugin:autostart|enable", "plugin:autostart|disable", "plugin:autostart|is_enabled"}) {
    const Json reply = call(operation);
    EXPECT_EQ(reply["ok"], false) << operation;
    EXPECT_EQ(reply["error"], "no folder for start-up entries: no home folder (HOME is not set)") << operation;
  }
}

// A start removes what a write of the entry killed half-way left in the autostart folder, and nothing of
// another program's there: its write may be under way.
TEST(StartAtLoginTidying, TemporariesOfAnInterruptedWriteGoAtStartUp) {
  const testing::TempDataFolder data;  // the user's folders, the configuration home among them
  const AppContext context = *build_context();
  const fs::path folder = data.base() / "autostart";
  fs::create_directories(folder);
  const std::string entry = std::string(context.identity.identifier) + ".desktop";
  // Removed: a leading dot, then this app's entry name, then .tmp-, then exactly six characters,
  // as in the Ab3xYz and 000000 suffixes.
  const std::set<std::string> left = {"." + entry + ".tmp-Ab3xYz", "." + entry + ".tmp-000000"};
  // Kept: the entry itself, another program's temporary, suffixes of five and of eight characters,
  // and a name without the leading dot.
  const std::set<std::string> kept = {entry, ".other.app.desktop.tmp-Ab3xYz", "." + entry + ".tmp-short",
                                      "." + entry + ".tmp-toolong1", entry + ".tmp-abcdef"};
  // Truncated text stands for a write that was cut off partway through the entry.
  for (const auto& name : left) std::ofstream(folder / name) << "[Desktop En";
  for (const auto& name : kept) std::ofstream(folder / name) << "kept";

  const testing::LogCapture log("info");
  default_startup_parts().housekeeping(context);
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename().string());
  // Comparing the whole listing checks both sides: the two left-over names are gone and all five
  // kept names remain.
  EXPECT_EQ(names, kept);
  EXPECT_TRUE(log.contains("[shell] removed 2 temporary start-at-login entries left by interrupted writes"))
      << ::testing::PrintToString(log.lines());
}

}  // namespace
}  // namespace quillfen::shell

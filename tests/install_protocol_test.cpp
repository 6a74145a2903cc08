#include "install_protocol.h"

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib.h"
#include "support/cloud_login.h"
#include "support/log_capture.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"
#include "ui/commands.h"

namespace quillfen::install_protocol {
namespace {

using Json = cloud::Json;
using Kind = ProtocolError::Kind;

// The fixed clock: saving and reporting both use it as accepted_at.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr const char* kHardwareId = testing::kSampleHardwareId;

// The expected tail is a space, the level padded to five, the target and "] ", then the message
// and a newline. Matching only the tail skips the timestamp. For example, WARN gives " WARN
// target] msg\n".
bool logged(const testing::LogCapture& log, std::string_view level, std::string_view target, std::string_view message) {
  const std::string tail = fmt::format(" {:<5} {}] {}\n", level, target, message);
  for (const auto& line : log.lines()) {
    if (line.ends_with(tail)) return true;
  }
  return false;
}

class AgreementTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return data.data_folder() / kAcceptanceFile; }

  // Written in binary so the bytes stay exactly as given for the file_text comparisons.
  void put(const std::string& text) {
    std::filesystem::create_directories(data.data_folder());
    std::ofstream(file(), std::ios::binary) << text;
  }

  std::string file_text() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Runs a command through the command handler; inline commands answer before it returns.
  Json invoke(const std::string& command, Json args) {
    std::optional<Json> reply;
    int answers = 0;
    // The responder stores each reply and counts it. Commands here need no app, so the handle is
    // null.
    ui::invoke_handler(shell::Invocation{command, std::move(args), shell::Responder(command, [&](Json r) {
                                           reply = std::move(r);
                                           ++answers;
                                         }),
                                         shell::AppHandle(nullptr)});
    // A command that answers twice, or not at all before returning, fails here.
    EXPECT_EQ(answers, 1) << command;
    return reply.value_or(Json());
  }
  std::string error_of(const std::string& command, Json args) {
    const Json reply = invoke(command, std::move(args));
    // A missing "ok" counts as success. A success becomes a marker string, so a test expecting an
    // error fails with the reply shown. Otherwise the error text is returned.
    return reply.value("ok", true) ? "(answered " + reply.dump() + ")" : reply.value("error", std::string());
  }

  // The commands take camelCase argument names. The defaults are an arbitrary duration and a fully
  // scrolled read.
  static Json acceptance_args(std::string hardware_id = kHardwareId, std::uint32_t duration = 42, bool scrolled = true) {
    return {{"hardwareId", hardware_id}, {"durationSec", duration}, {"scrolledToBottom", scrolled}};
  }

  testing::TempDataFolder data;
  testing::StandInCloud cloud;
  testing::LogCapture log{"quillfen_client=info"};

 private:
  testing::ScopedCloudHost host_{cloud.base_url(), [] { return kNow; }};
};

// --- loading and the start-up check ---

struct LoadCase {
  const char* name;
  std::optional<std::string> content;  // none: nothing at the path
  bool folder = false;                 // a folder at the path instead of a file
  std::optional<ProtocolError> error;  // none: a valid record
  // The message the start-up check logs for this state, as WARN on error and INFO otherwise.
  const char* startup_line;
};

TEST_F(AgreementTest, EveryStateOfTheFileHasItsOutcomeAndStartUpLine) {
  // A valid record with keys in another order and an unknown key holding nested values.
  const std::string valid =
      R"({"scrolled_to_bottom": true, "hardware_id": "another-machine", "extra": [1, {"x": null}],)"
      R"( "duration_read_secs": 12, "version": "v1.7", "accepted_at": 1700000000})";
  const std::string corrupt_line = "[install_protocol] check failed: 本地协议记录损坏";
  const ProtocolError corrupt{Kind::Corrupt, {}};
  // The version must equal v1.7 exactly: a leading blank or a capital is a mismatch, quoted as
  // stored (hence the double space). A missing key, a negative duration, a repeated key, trailing
  // text, an empty file or a folder all count as Corrupt. No file at all is NotAccepted.
  const LoadCase cases[] = {
      {"no file", std::nullopt, false, ProtocolError{Kind::NotAccepted, {}},
       "[install_protocol] user has not accepted, will prompt"},
      {"an older version",
       R"({"version":"v1.6","accepted_at":1,"hardware_id":"h","duration_read_secs":1,"scrolled_to_bottom":true})", false,
       ProtocolError::version_mismatch("v1.6"), "[install_protocol] check failed: 协议版本 v1.6 不符合当前要求 v1.7"},
      {"the version after a blank",
       R"({"version":" v1.7","accepted_at":1,"hardware_id":"h","duration_read_secs":1,"scrolled_to_bottom":true})", false,
       ProtocolError::version_mismatch(" v1.7"), "[install_protocol] check failed: 协议版本  v1.7 不符合当前要求 v1.7"},
      {"the version in capitals",
       R"({"version":"V1.7","accepted_at":1,"hardware_id":"h","duration_read_secs":1,"scrolled_to_bottom":true})", false,
       ProtocolError::version_mismatch("V1.7"), "[install_protocol] check failed: 协议版本 V1.7 不符合当前要求 v1.7"},
      {"a key missing", R"({"version":"v1.7","accepted_at":1,"hardware_id":"h","duration_read_secs":1})", false, corrupt,
       corrupt_line.c_str()},
      {"a negative duration",
       R"({"version":"v1.7","accepted_at":1,"hardware_id":"h","duration_read_secs":-5,"scrolled_to_bottom":true})", false,
       corrupt, corrupt_line.c_str()},
      {"a key twice",
       R"({"version":"v1.7","version":"v1.7","accepted_at":1,"hardware_id":"h","duration_read_secs":1,"scrolled_to_bottom":true})",
       false, corrupt, corrupt_line.c_str()},
      {"text after the record", valid + " x", false, corrupt, corrupt_line.c_str()},
      {"an empty file", "", false, corrupt, corrupt_line.c_str()},
      {"a folder at the path", std::nullopt, true, corrupt, corrupt_line.c_str()},
      {"a valid record, keys in any order and one unknown", valid + "\n\t ", false, std::nullopt,
       "[install_protocol] accepted at 1700000000, version=v1.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a data folder and then lays down only what it needs.
    std::filesystem::remove_all(data.data_folder());
    if (c.content) put(*c.content);
    if (c.folder) std::filesystem::create_directories(file());
    // A capture per case, so logged() sees only this case's lines.
    const testing::LogCapture lines("quillfen_client=info");

    const auto loaded = load_protocol_acceptance();
    if (c.error) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), *c.error);
    } else {
      ASSERT_TRUE(loaded) << loaded.error().text();
      EXPECT_EQ(*loaded, (ProtocolAcceptance{"v1.7", 1700000000, "another-machine", 12, true}));
    }
    // The boolean check and the check command both agree with whether loading succeeded.
    EXPECT_EQ(check_install_protocol(), !c.error);
    EXPECT_EQ(invoke("check_install_protocol", Json::object())["value"], !c.error);

    const auto checked = check_protocol_on_startup();
    EXPECT_EQ(checked.has_value(), !c.error);
    if (c.error) {
      // The start-up error is the ProtocolError's own text.
      EXPECT_EQ(checked.error(), c.error->text());
    }
    EXPECT_TRUE(logged(lines, c.error ? "WARN" : "INFO", kTarget, c.startup_line));
    // Loading changes nothing on disk.
    if (c.content) {
      EXPECT_EQ(file_text(), *c.content);
    }
    // A folder at the path is left in place, and no folder appears where there was none.
    EXPECT_EQ(std::filesystem::is_directory(file()), c.folder);
  }
}

TEST_F(AgreementTest, WithoutADataFolderNothingCanBeLoadedOrStored) {
  auto host = platform::host();
  host.known_folder = [](platform::KnownFolder) -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected(std::string("no profile"));
  };
  const platform::ScopedHost no_folder(host);

  // With no data folder there is no path. Loading reports NoDataDir, and saving fails with the
  // same text the start-up check logs.
  EXPECT_EQ(protocol_acceptance_path(), std::nullopt);
  EXPECT_EQ(load_protocol_acceptance().error(), (ProtocolError{Kind::NoDataDir, {}}));
  EXPECT_EQ(check_protocol_on_startup().error(), "无法找到本地数据目录");
  EXPECT_TRUE(logged(log, "WARN", kTarget, "[install_protocol] check failed: 无法找到本地数据目录"));
  EXPECT_EQ(error_of("save_protocol_acceptance", acceptance_args()), "无法找到本地数据目录");
  EXPECT_EQ(invoke("check_install_protocol", Json::object())["value"], false);
}

// --- storing ---

TEST_F(AgreementTest, SavingWritesTheWholeRecordAndReplacesAnOlderVersion) {
  // An older version with scrolled_to_bottom false, so the check fails before saving.
  put(R"({"version":"v1.6","accepted_at":1,"hardware_id":"h","duration_read_secs":1,"scrolled_to_bottom":false})");
  ASSERT_FALSE(check_install_protocol());

  // Saving accepts any hardware id and the u32 maximum duration, and answers a null value.
  EXPECT_EQ(invoke("save_protocol_acceptance", acceptance_args("not even an id", 4294967295u, false))["value"], nullptr);
  // Two-space indents, keys in this fixed order, accepted_at from the clock, and no trailing
  // newline.
  EXPECT_EQ(file_text(),
            "{\n"
            "  \"version\": \"v1.7\",\n"
            "  \"accepted_at\": 1800000000,\n"
            "  \"hardware_id\": \"not even an id\",\n"
            "  \"duration_read_secs\": 4294967295,\n"
            "  \"scrolled_to_bottom\": false\n"
            "}");
  EXPECT_TRUE(check_install_protocol()) << "whatever hardware id was passed";
  EXPECT_TRUE(log.contains("[install_protocol] acceptance of v1.7 recorded, read for 4294967295s"));
  // The version already starts with "v", so the log must not prefix another.
  EXPECT_FALSE(log.contains("vv1.7"));

  // Saving creates the data folder when it is not there yet.
  std::filesystem::remove_all(data.data_folder());
  // An empty hardware id and zero seconds are still accepted, and the save creates the folder.
  ASSERT_TRUE(save_protocol_acceptance("", 0, true));
  EXPECT_TRUE(check_install_protocol());
}

TEST_F(AgreementTest, AFailedSaveIsAnIoErrorAndLeavesWhatWasThere) {
  // A folder where the file belongs: it cannot be replaced, and what is in it survives.
  std::filesystem::create_directories(file());
  std::ofstream(file() / "keep") << "kept";
  // The error is "IO 错误：" followed by the system's message.
  const std::string error = error_of("save_protocol_acceptance", acceptance_args());
  EXPECT_TRUE(error.starts_with("IO 错误：")) << error;
  EXPECT_GT(error.size(), std::string_view("IO 错误：").size()) << "the system's own message follows";
  EXPECT_TRUE(std::filesystem::exists(file() / "keep"));
  // A failed save logs no "recorded" line.
  EXPECT_FALSE(log.contains("recorded"));

  // A file where the data folder belongs: the folder cannot be made.
  std::filesystem::remove_all(data.data_folder());
  // A plain file where the data folder belongs.
  std::ofstream(data.data_folder()) << "not a folder";
  const auto saved = save_protocol_acceptance(kHardwareId, 1, true);
  ASSERT_FALSE(saved);
  // Failing to create the folder is an Io error too, with the same prefix.
  EXPECT_EQ(saved.error().kind, Kind::Io);
  EXPECT_TRUE(saved.error().text().starts_with("IO 错误：")) << saved.error().text();
}

TEST_F(AgreementTest, SaveRefusesArgumentsOutOfRangeBeforeWritingAnything) {
  const struct {
    Json args;
    std::string error;
  } cases[] = {
      {{{"hardwareId", "h"}, {"durationSec", -1}, {"scrolledToBottom", true}},
       "invalid args `durationSec` for command `save_protocol_acceptance`: invalid value: integer `-1`, expected u32"},
      {{{"hardwareId", "h"}, {"durationSec", 4294967296}, {"scrolledToBottom", true}},
       "invalid args `durationSec` for command `save_protocol_acceptance`: invalid value: integer `4294967296`, expected u32"},
      {{{"hardwareId", "h"}, {"durationSec", 1}},
       "invalid args `scrolledToBottom` for command `save_protocol_acceptance`: command save_protocol_acceptance missing "
       "required key scrolledToBottom"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of("save_protocol_acceptance", c.args), c.error);
  // None of the refused calls wrote a record.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// --- reporting to the cloud ---

TEST_F(AgreementTest, ReportPostsTheAcceptanceWithTheDeviceToken) {
  // A login valid for 30 days from kNow supplies the device token.
  ASSERT_TRUE(testing::store_login(testing::sample_login(kNow, kNow + 30 * 86400)));
  // A 200 status with a body that is not JSON still counts as a successful report: only the status
  // is checked.
  cloud.script("POST", "/api/home/protocol/accept", {{.status = 200, .body = "not json at all"}});

  EXPECT_EQ(invoke("report_protocol_acceptance", acceptance_args(kHardwareId, 37, true))["value"], nullptr);
  const auto sent = cloud.requests_to("POST", "/api/home/protocol/accept");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + testing::kSampleDeviceToken);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // The body is compact JSON with keys sorted by name. It sends duration_sec rather than the
  // record's duration_read_secs, and accepted_at comes from the clock.
  EXPECT_EQ(sent[0].body, R"({"accepted_at":1800000000,"duration_sec":37,"hardware_id":")" + std::string(kHardwareId) +
                              R"(","scrolled_to_bottom":true})");
}

TEST_F(AgreementTest, ReportFailuresAndTheLocalRecordStaysValid) {
  // A saved record first, so the end can show that failed reports leave it valid.
  ASSERT_TRUE(save_protocol_acceptance(kHardwareId, 5, true));

  // No stored login for this hardware id: nothing is sent.
  EXPECT_EQ(error_of("report_protocol_acceptance", acceptance_args()), "未登录，请先用手机号 + 验证码登录");
  // Without a login the command fails before sending anything.
  EXPECT_TRUE(cloud.requests().empty());

  ASSERT_TRUE(testing::store_login(testing::sample_login(kNow, kNow + 30 * 86400)));
  const struct {
    int status;
    std::string error;
  } cases[] = {{500, "server returned 500 Internal Server Error"},
               {404, "server returned 404 Not Found"},
               {599, "server returned 599 <unknown status code>"}};
  for (const auto& c : cases) {
    cloud.script("POST", "/api/home/protocol/accept", {{.status = c.status, .body = R"({"detail":"nope"})"}});
    EXPECT_EQ(error_of("report_protocol_acceptance", acceptance_args()), c.error);
  }
  EXPECT_TRUE(check_install_protocol());
}

// --- the current version ---

TEST_F(AgreementTest, VersionCheckPassesTheCloudsAnswerOnWithoutAToken) {
  // A login is stored so the test can show that the version check still sends no token.
  ASSERT_TRUE(testing::store_login(testing::sample_login(kNow, kNow + 30 * 86400)));
  const struct {
    std::string body;
    std::string value;  // the command's answer, compact
  } cases[] = {
      {R"({"changes_summary":"第 3 条","requires_reaccept":true,"server_version":"v1.8","current_version":"v1.8","x":1})",
       R"({"current_version":"v1.8","server_version":"v1.8","requires_reaccept":true,"changes_summary":"第 3 条"})"},
      {R"({"current_version":"v1.7","server_version":"v1.7","requires_reaccept":false})",
       R"({"current_version":"v1.7","server_version":"v1.7","requires_reaccept":false,"changes_summary":null})"},
  };
  for (const auto& c : cases) {
    cloud.script("GET", "/api/home/protocol/current", {{.body = c.body}});
    EXPECT_EQ(invoke("check_protocol_version", Json::object())["value"].dump(), c.value);
  }
  const auto sent = cloud.requests_to("GET", "/api/home/protocol/current");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "");
  EXPECT_EQ(sent[0].target, "/api/home/protocol/current");
  EXPECT_FALSE(std::filesystem::exists(file())) << "the answer changes no local record";
}

TEST_F(AgreementTest, VersionCheckFailures) {
  const struct {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {200, R"({"current_version":"v1.8","server_version":"v1.8"})", "error decoding response body"},
      {200, R"({"current_version":"a","current_version":"b","server_version":"v","requires_reaccept":true})",
       "error decoding response body"},
      {200, "<html>", "error decoding response body"},
      {503, R"({"detail":"维护中"})", "server returned 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    cloud.script("GET", "/api/home/protocol/current", {{.status = c.status, .body = c.body}});
    EXPECT_EQ(error_of("check_protocol_version", Json::object()), c.error) << c.body;
  }

  std::string gone_url;
  {
    // The server is started and then dropped at the end of the block, leaving a URL with nothing
    // listening.
    testing::StandInCloud gone;
    gone_url = gone.base_url();
  }  // nothing listens there any more
  const testing::ScopedCloudHost elsewhere(gone_url);
  // The HTTP client's own error for the same URL is what the command should pass on.
  const auto own = cloud::http_client()->send({.url = gone_url + "/api/home/protocol/current"});
  ASSERT_FALSE(own);
  // The client's text names how long the attempt took, which differs between the two attempts.
  const auto without_time = [](const std::string& text) {
    // For example, "12 ms" becomes "N ms", so only the timing differs between the two texts.
    return std::regex_replace(text, std::regex(R"(\d+ ms)"), "N ms");
  };
  EXPECT_EQ(without_time(error_of("check_protocol_version", Json::object())), without_time(own.error()))
      << "the client's own text, no prefix";
}


// --- the setup routine ---

TEST(AgreementAtStartUp, IsCheckedAfterTheSetupLineAndBeforeTheHardwareIdWhateverItsOutcome) {
  const testing::TempDataFolder data;
  const auto setup_parts = [] {
    auto parts = default_setup_parts();
    // A fixed hardware id, so the hardware log line can be matched exactly.
    parts.hardware_id = [] { return std::string("00112233445566778899aabbccddeeff"); };
    // The body runs inline, so each worker has finished by the time setup_app returns.
    parts.start_thread = [](std::function<void()> body) -> std::expected<void, std::string> {
      body();
      return {};
    };
    return parts;
  };
  const std::string file = (data.data_folder() / kAcceptanceFile).string();
  const struct {
    const char* name;
    std::optional<std::string> content;
    // A failure logs two warnings, one under the module's target and one under the app's. A valid
    // record logs one INFO line.
    std::vector<std::string> agreement_lines;
  } cases[] = {
      {"no record",
       std::nullopt,
       {"WARN  quillfen_client::install_protocol] [install_protocol] user has not accepted, will prompt",
        "WARN  quillfen_client] [install_protocol] not accepted yet (用户未同意协议), UI will prompt"}},
      {"another version",
       R"({"version":"v1.6","accepted_at":1,"hardware_id":"h","duration_read_secs":1,"scrolled_to_bottom":true})",
       {"WARN  quillfen_client::install_protocol] [install_protocol] check failed: 协议版本 v1.6 不符合当前要求 v1.7",
        "WARN  quillfen_client] [install_protocol] not accepted yet (协议版本 v1.6 不符合当前要求 v1.7), UI will prompt"}},
      {"a valid record",
       R"({"version":"v1.7","accepted_at":1700000000,"hardware_id":"h","duration_read_secs":1,"scrolled_to_bottom":true})",
       {"INFO  quillfen_client::install_protocol] [install_protocol] accepted at 1700000000, version=v1.7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data.data_folder());
    if (c.content) {
      std::filesystem::create_directories(data.data_folder());
      std::ofstream(file) << *c.content;
    }
    const testing::LogCapture log("quillfen_client=info");
    bool worker_started = false;
    auto parts = setup_parts();
    // One worker replaces the defaults and only sets a flag, showing that start-up went on.
    parts.workers = {{"device_auth_bootstrap", [&](WorkerContext) { worker_started = true; }}};
    ASSERT_TRUE(setup_app(shell::AppHandle(nullptr), parts));
    EXPECT_TRUE(worker_started) << "start-up goes on whatever the outcome";

    std::vector<std::string> lines;
    // Keeps the text after the first space and drops the final newline. For example, "T INFO
    // quillfen_client] x\n" becomes "INFO  quillfen_client] x".
    for (const auto& line : log.lines()) lines.push_back(line.substr(line.find(' ') + 1, line.size() - line.find(' ') - 2));
    std::vector<std::string> expected = {"INFO  quillfen_client] [quillfen] setting up"};
    expected.insert(expected.end(), c.agreement_lines.begin(), c.agreement_lines.end());
    expected.push_back("INFO  quillfen_client] [hardware] id=00112233445566778899aabbccddeeff");
    expected.push_back("INFO  quillfen_client] [quillfen] startup complete");
    // The list must match exactly, so the agreement lines fall between "setting up" and the
    // hardware line, with nothing else in between.
    EXPECT_EQ(lines, expected);
  }
}

}  // namespace
}  // namespace quillfen::install_protocol

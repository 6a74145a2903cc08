/*
 * Exercises the device_auth login paths against a scripted local HTTP cloud: sending SMS codes,
 * SMS login followed by device binding, unbind appeal plus rebind, pairing sessions and their
 * polling, rebind, unbind, account-type sync, the startup bootstrap worker and the page commands.
 * The LoginTest fixture installs a platform Host whose HOME_API_BASE points at the cloud, whose
 * clock reads a pinned atomic time, and whose hardware query and registry read return fixed
 * values, so the fingerprint and OS text are predictable. Each test scripts answers per method and
 * path, calls the device_auth functions, then checks the recorded requests, the credentials file
 * and the captured log. HeldCalls keeps one answer open on another thread so a test can change the
 * stored login while a request is in flight.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "core/hardware.h"
#include "device_auth.h"
#include "lib.h"
#include "platform/platform.h"
#include "self_service.h"
#include "support/files.h"
#include "support/cloud_login.h"
#include "support/held_calls.h"
#include "support/log_capture.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"
#include "ui/commands.h"

namespace quillfen::device_auth {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedAnswer;
using Json = cloud::Json;

// Pinned clock value; every expiry below is checked as this plus a lifetime in seconds, for
// example the default account token lifetime gives kNow + 7200.
constexpr std::int64_t kNow = 1'800'000'000;
// Seconds in a day; day lifetimes are multiplied by it, so the 30-day default is 30 * 86400 =
// 2592000 seconds.
constexpr std::int64_t kDay = 86400;
// The phone, code and both tokens are searched for in every log line and in the credentials file,
// so each must be text that appears nowhere else.
constexpr const char* kPhone = "13812345678";
constexpr const char* kCode = "246810";
constexpr const char* kAccountToken = "acct-token-SECRET-1";
constexpr const char* kDeviceToken = "dev-token-SECRET-2";
// The scripted cloud matches these paths exactly, so each must equal the path the code under test
// builds.
constexpr const char* kLoginPath = "/api/v1/identity/sms/login";
constexpr const char* kBindPath = "/api/home/device/bind";
constexpr const char* kAppealPath = "/api/v1/identity/unbind-appeal";

// Parses with exceptions off, so a body that is not JSON becomes a discarded value that compares
// unequal to any expected object instead of throwing inside an assertion.
Json parsed(const std::string& text) { return Json::parse(text, nullptr, false); }

using testing::read_file;

// A machine with a readable board and processor, a Windows version and a host name; the cloud is the
// stand-in and the clock is pinned.
class LoginTest : public ::testing::Test {
 protected:
  // host_ is declared after every member its lambdas read, so those members exist before the host
  // is installed and outlive its removal.
  LoginTest() : host_(fake_host()) {}

  platform::Host fake_host() {
    // Starts from the real host, so anything not replaced below keeps its real behaviour.
    auto host = platform::host();
    // The original env is captured by value so every other variable falls through to it; api_base
    // is read on each call, so a test that changes it redirects the very next request.
    host.env = [this, env = host.env](std::string_view name) -> std::optional<std::string> {
      return name == "HOME_API_BASE" ? std::optional(api_base) : env(name);
    };
    // Atomic because held calls run the code under test on another thread while the test thread
    // may read or change the time.
    host.now_unix = [this] { return now.load(); };
    host.query = [this](std::string_view, std::string_view text) -> std::expected<std::vector<platform::QueryRow>, std::string> {
      // With readable_hardware false every query fails, which the placeholder test expects the
      // code to refuse rather than fingerprint.
      if (!readable_hardware) return std::unexpected(std::string("no hardware information here"));
      // The board query gets the serial number; any other query, the processor one included, gets
      // the processor id.
      if (text.find("Win32_BaseBoard") != std::string_view::npos) {
        return std::vector<platform::QueryRow>{{{"SerialNumber", std::string("SN-LOGIN")}}};
      }
      return std::vector<platform::QueryRow>{{{"ProcessorId", std::string("CPU-LOGIN")}}};
    };
    // Major version 10 and build 19045 are what the bodies below expect as os_info "10 (19045)".
    host.registry_read = [](platform::RegistryRoot, std::string_view,
                            std::string_view name) -> std::expected<platform::RegistryValue, std::string> {
      if (name == "CurrentBuildNumber") return std::string("19045");
      if (name == "CurrentMajorVersionNumber") return std::uint32_t{10};
      return std::unexpected(std::string("no such value"));
    };
    // Read on each call, so setting host_name to nullopt makes get_device_name fall back to
    // "Unknown".
    host.host_name = [this] { return host_name; };
    return host;
  }

  // Built by the same function from the same two values the fake query returns, so tests compare
  // fingerprints without hard-coding one.
  static std::string hardware_id() { return hardware::fingerprint_id("SN-LOGIN", "CPU-LOGIN"); }

  // Scripts one answer; the default body holds only the account token and id, so expiry and
  // account type take the code's defaults.
  void script_login(Json body = {{"account_token", kAccountToken}, {"account_id", "acc-9"}}, int status = 200) {
    cloud.script("POST", kLoginPath, {{.status = status, .body = body.dump()}});
  }
  void script_bind(Json body = {{"device_id", "dev-9"}, {"device_token", kDeviceToken}}, int status = 200) {
    cloud.script("POST", kBindPath, {{.status = status, .body = body.dump()}});
  }

  // A stored SMS login whose fingerprint matches this fake machine, so stored() finds it.
  StoredCredentials earlier_login() {
    auto login = testing::sample_login(kNow, kNow + 20 * kDay);
    login.hardware_id = hardware_id();
    return login;
  }
  // A failed ASSERT here returns only from this helper; the calling test keeps running.
  void store(const StoredCredentials& credentials) { ASSERT_TRUE(testing::store_login(credentials)); }
  // Looked up with the current fingerprint; empty when there is no file or it cannot be read for
  // this machine.
  std::optional<StoredCredentials> stored() { return testing::stored_login(hardware_id()); }
  // Tests compare this file's raw bytes before and after a call to prove a failure wrote nothing.
  fs::path credentials_file() const { return data.data_folder() / kCredentialsFile; }

  // Runs a registered command as the page would and answers its reply ({"ok":…,"value"|"error":…}).
  Json command(const std::string& name, Json args = Json::object()) {
    // The responder writes into reply, which is read as soon as invoke_handler returns.
    Json reply;
    shell::Invocation invocation{name, std::move(args),
                                 shell::Responder(name, [&reply](Json answer) { reply = std::move(answer); }),
                                 shell::AppHandle(nullptr)};
    ui::invoke_handler(invocation);
    return reply;
  }

  // Temporary data folder holding the credentials file for this test only.
  testing::TempDataFolder data;
  // Records every request it receives and answers from per-path scripts.
  testing::StandInCloud cloud;
  // Collects the log lines the code writes, for contains() and full scans.
  testing::LogCapture log;
  // Initialised after cloud, which is declared first; tests point it at an unreachable address to
  // cause network errors.
  std::string api_base = cloud.base_url();
  std::atomic<std::int64_t> now{kNow};
  bool readable_hardware = true;
  // Becomes device_name in bind, pairing and rebind bodies.
  std::optional<std::string> host_name = "desk-01";

 private:
  // Keeps the fake host installed for the fixture's lifetime.
  platform::ScopedHost host_;
};

TEST_F(LoginTest, LoginAndBindSendExactRequestsAndStoreWhatTheServiceGave) {
  // One case per table row: the argument passed, the two service answers, the expected login body,
  // and the expiries and type expected in storage.
  const struct {
    const char* name;
    std::optional<std::string> account_type_argument;
    Json login_answer;
    Json bind_answer;
    Json login_body;
    std::int64_t account_expiry;
    std::int64_t device_expiry;
    std::optional<std::string> stored_type;
  } cases[] = {
      {"defaults",
       std::nullopt,
       {{"account_token", kAccountToken}, {"account_id", "acc-9"}},
       {{"device_id", "dev-9"}, {"device_token", kDeviceToken}},
       {{"phone", kPhone}, {"code", kCode}},
       kNow + 7200,
       kNow + 30 * kDay,
       std::nullopt},
      {"business asked, home given",
       "business",
       {{"account_token", kAccountToken}, {"account_id", "acc-9"}, {"expires_in", 60}, {"is_new_account", true},
        {"account_type", "home"}, {"extra", 1}},
       {{"device_id", "dev-9"}, {"device_token", kDeviceToken}, {"expires_in_days", 2}},
       {{"phone", kPhone}, {"code", kCode}, {"account_type", "business"}},
       kNow + 60,
       kNow + 2 * kDay,
       "home"},
  };
  // Each iteration scripts fresh answers and counts requests first, so indexes before and before +
  // 1 are this iteration's login and bind.
  for (const auto& c : cases) {
    script_login(c.login_answer);
    script_bind(c.bind_answer);
    const std::size_t before = cloud.requests().size();

    // Only the second case passes an account type, and only then does the login body carry
    // account_type.
    auto summary = sms_login_and_bind(kPhone, kCode, c.account_type_argument);
    ASSERT_TRUE(summary) << c.name << ": " << summary.error();
    // The summary's account type is what the service answered, so asking for business but
    // receiving home yields home; is_new_account is false when absent.
    EXPECT_EQ(json::write(*summary),
              (Json{{"account_id", "acc-9"}, {"device_id", "dev-9"},
                    {"is_new_account", c.login_answer.value("is_new_account", false)},
                    {"account_type", c.stored_type ? Json(*c.stored_type) : Json(nullptr)}}))
        << c.name;

    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), before + 2) << c.name;
    const auto& login = requests[before];
    EXPECT_EQ(login.method + " " + login.path, std::string("POST ") + kLoginPath);
    EXPECT_EQ(parsed(login.body), c.login_body) << c.name;
    // The login is unauthenticated; the bind uses the account token the login just returned as a
    // Bearer token.
    EXPECT_EQ(login.header("Authorization"), "") << c.name;
    const auto& bind = requests[before + 1];
    EXPECT_EQ(bind.method + " " + bind.path, std::string("POST ") + kBindPath);
    EXPECT_EQ(bind.header("Authorization"), std::string("Bearer ") + kAccountToken);
    // Binding identifies the machine by fingerprint, host name and the registry-derived OS text.
    EXPECT_EQ(parsed(bind.body),
              (Json{{"hardware_fingerprint", hardware_id()}, {"device_name", "desk-01"}, {"os_info", "10 (19045)"}}));

    const auto credentials = stored();
    ASSERT_TRUE(credentials) << c.name;
    EXPECT_EQ(credentials->account_id, "acc-9");
    EXPECT_EQ(credentials->account_token, kAccountToken);
    // expires_in 60 gives kNow + 60, otherwise kNow + 7200; expires_in_days 2 gives kNow + 172800,
    // otherwise kNow + 2592000.
    EXPECT_EQ(credentials->account_token_expires_at, c.account_expiry) << c.name;
    EXPECT_EQ(credentials->device_id, "dev-9");
    EXPECT_EQ(credentials->device_token, kDeviceToken);
    EXPECT_EQ(credentials->expires_at, c.device_expiry) << c.name;
    // An SMS login is never managed; only a pairing approval stores managed credentials.
    EXPECT_FALSE(credentials->managed);
    EXPECT_EQ(credentials->account_type, c.stored_type) << c.name;
  }
  EXPECT_TRUE(log.contains("[device_auth] login + bind ok, account=acc-9 device=dev-9"));
}

TEST_F(LoginTest, AFullLoginLogsNeitherTheCodeNorATokenNorTheWholePhoneNumber) {
  // The send answer body is an empty object; the code needs nothing from it.
  cloud.script("POST", "/api/v1/identity/sms/send", {{.body = "{}"}});
  script_login();
  script_bind();
  ASSERT_TRUE(sms_send_code(kPhone, "cap-1", "XK7Q"));
  ASSERT_TRUE(sms_login_and_bind(kPhone, kCode, std::nullopt));

  const auto send = cloud.requests_to("POST", "/api/v1/identity/sms/send");
  ASSERT_EQ(send.size(), 1u);
  // The captcha id and the typed captcha text go with the phone, without authorization.
  EXPECT_EQ(parsed(send[0].body), (Json{{"phone", kPhone}, {"captcha_id", "cap-1"}, {"captcha_code", "XK7Q"}}));
  EXPECT_EQ(send[0].header("Authorization"), "");

  // Only the first three characters of the phone are logged, followed by a fixed mask.
  EXPECT_TRUE(log.contains("[device_auth] sms code sent to 138****"));
  // Every captured line is checked against the full phone, the code, the captcha text and both
  // tokens.
  for (const auto& line : log.lines()) {
    for (const char* secret : {kPhone, kCode, "XK7Q", kAccountToken, kDeviceToken}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  // Read raw, the credentials file must not contain either token as plain text.
  const std::string file = read_file(credentials_file());
  EXPECT_EQ(file.find(kAccountToken), std::string::npos);
  EXPECT_EQ(file.find(kDeviceToken), std::string::npos);
}

TEST_F(LoginTest, SendCodeShowsAtMostThreeCharactersAndReportsTheService) {
  // A body that is not JSON still counts as success, so the send answer is never parsed.
  cloud.script("POST", "/api/v1/identity/sms/send", {{.body = "not read"}});
  // A phone shorter than three characters is shown whole before the mask.
  ASSERT_TRUE(sms_send_code("12", "c", "x"));
  EXPECT_TRUE(log.contains("sms code sent to 12****"));
  // The prefix is cut by characters, not bytes: three of five multi-byte characters are kept.
  ASSERT_TRUE(sms_send_code("一二三四五", "c", "x"));
  EXPECT_TRUE(log.contains("sms code sent to 一二三****"));

  cloud.script("POST", "/api/v1/identity/sms/send", {{.status = 429, .body = R"({"detail":"发送过于频繁"})"}});
  // A refused send reports the service's detail with the status code and reason in full-width
  // parentheses.
  EXPECT_EQ(sms_send_code(kPhone, "c", "x").error(), "发送过于频繁（429 Too Many Requests）");
}

TEST_F(LoginTest, AFailedLoginOrBindingLeavesTheStoredLoginAsItWas) {
  // The earlier login and its exact bytes are the baseline every failure below must leave
  // untouched.
  store(earlier_login());
  const std::string before = read_file(credentials_file());
  const struct {
    const char* name;
    ScriptedAnswer login;
    ScriptedAnswer bind;
    std::string error;
    // binds is how many bind requests the case should cause: 0 when the login itself fails, 1 when
    // it succeeds.
    std::size_t binds;
  } cases[] = {
      {"bound to another account",
       {.body = Json{{"account_token", kAccountToken}, {"account_id", "acc-9"}}.dump()},
       {.status = 409, .body = R"({"detail":"bound"})"},
       "DEVICE_BOUND_CONFLICT",
       1},
      {"wrong code", {.status = 400, .body = R"({"detail":"验证码错误"})"}, {}, "验证码错误（400 Bad Request）", 0},
      {"login answer without a token", {.body = R"({"account_id":"acc-9"})"}, {}, "error decoding response body", 0},
      {"binding refused",
       {.body = Json{{"account_token", kAccountToken}, {"account_id", "acc-9"}}.dump()},
       {.status = 500, .body = "oops"},
       "服务端错误 500 Internal Server Error",
       1},
      {"binding answer without a token",
       {.body = Json{{"account_token", kAccountToken}, {"account_id", "acc-9"}}.dump()},
       {.body = R"({"device_id":"dev-9"})"},
       "error decoding response body",
       1},
  };
  for (const auto& c : cases) {
    cloud.script("POST", kLoginPath, {c.login});
    cloud.script("POST", kBindPath, {c.bind});
    // Counting binds before the call lets each case check only its own bind requests.
    const std::size_t binds = cloud.requests_to("POST", kBindPath).size();
    auto outcome = sms_login_and_bind(kPhone, kCode, std::nullopt);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), c.error) << c.name;
    EXPECT_EQ(cloud.requests_to("POST", kBindPath).size() - binds, c.binds) << c.name;
    // No case may change the stored file, not even one where login succeeded and binding failed.
    EXPECT_EQ(read_file(credentials_file()), before) << c.name;
  }
  EXPECT_TRUE(log.contains("[device_auth] bind 409 DEVICE_BOUND_CONFLICT（设备已绑定其它账号）"));
}

TEST_F(LoginTest, AppealGoesOnToTheBindingOnlyWhenTheServiceLetsIt) {
  const struct {
    int status;
    bool bound;
  } cases[] = {{200, true}, {204, true}, {404, true}, {409, true}, {403, false}, {500, false}};
  for (const auto& c : cases) {
    // Each iteration restores the earlier login so a stopped appeal can be compared with its exact
    // bytes.
    store(earlier_login());
    const std::string before = read_file(credentials_file());
    script_login();
    script_bind({{"device_id", "dev-appeal"}, {"device_token", kDeviceToken}});
    cloud.script("POST", kAppealPath, {{.status = c.status, .body = R"({"detail":"不允许申诉"})"}});
    const std::size_t binds = cloud.requests_to("POST", kBindPath).size();

    auto summary = appeal_and_rebind(kPhone, kCode);
    // The appeal carries the account token from the login just made and names the machine and the
    // pc carrier.
    const auto appeal = cloud.requests_to("POST", kAppealPath).back();
    EXPECT_EQ(appeal.header("Authorization"), std::string("Bearer ") + kAccountToken);
    EXPECT_EQ(parsed(appeal.body), (Json{{"hardware_fingerprint", hardware_id()}, {"carrier", "pc"}}));
    // The appeal flow's login never sends an account type.
    EXPECT_EQ(parsed(cloud.requests_to("POST", kLoginPath).back().body), (Json{{"phone", kPhone}, {"code", kCode}}));
    if (c.bound) {
      ASSERT_TRUE(summary) << c.status << ": " << summary.error();
      EXPECT_EQ(summary->device_id, "dev-appeal");
      EXPECT_EQ(stored()->device_id, "dev-appeal") << c.status;
      EXPECT_EQ(cloud.requests_to("POST", kBindPath).size(), binds + 1);
    } else {
      ASSERT_FALSE(summary) << c.status;
      // A stopped appeal reports detail plus status text, and no bind request follows.
      EXPECT_EQ(summary.error(), fmt::format("不允许申诉（{}）", cloud::status_text(c.status)));
      EXPECT_EQ(cloud.requests_to("POST", kBindPath).size(), binds) << c.status;
      EXPECT_EQ(read_file(credentials_file()), before);
    }
  }
  // A 404 appeal is logged as done and the flow still rebinds.
  EXPECT_TRUE(log.contains("[device_auth] unbind appeal done (status=404 Not Found), rebinding"));
  EXPECT_TRUE(log.contains("[device_auth] appeal + rebind ok, account=acc-9 device=dev-appeal"));
}

TEST_F(LoginTest, APlaceholderIdentityIsNeverLoggedInBoundOrPaired) {
  // Every hardware query now fails, so the code has only a placeholder identity.
  readable_hardware = false;
  script_login();
  script_bind();
  // Every path these calls could use is scripted, so the empty request list shows they stopped
  // before asking.
  cloud.script("POST", kAppealPath, {{}});
  cloud.script("POST", "/api/home/device/pair", {{.body = R"({"pair_code":"123456","poll_token":"p"})"}});
  cloud.script("GET", "/api/home/device/pair/status",
               {{.body = R"({"status":"approved","device_id":"d","device_token":"t"})"}});
  const std::pair<const char*, std::function<std::string()>> cases[] = {
      {"login", [] { return sms_login_and_bind(kPhone, kCode, std::nullopt).error(); }},
      {"appeal", [] { return appeal_and_rebind(kPhone, kCode).error(); }},
      {"pairing", [] { return pair_create_session().error(); }},
      {"approval", [] { return pair_poll_status("p").error(); }},
      {"rebinding", [] { return device_rebind().error(); }},
  };
  // Each of the five calls refuses with the same error, before any request and without writing a
  // file.
  for (const auto& [name, run] : cases) EXPECT_EQ(run(), kPlaceholderIdentityRefused) << name;
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_FALSE(fs::exists(credentials_file()));
}

TEST_F(LoginTest, ALoginOrPairingThatCannotBeSavedFails) {
  // The data folder's place is taken by a file, so nothing can be written there.
  fs::create_directories(data.data_folder().parent_path());
  // A regular file occupies the data folder's path, so the credentials cannot be written.
  std::ofstream(data.data_folder()) << "in the way";
  script_login();
  script_bind();
  // The appeal answers 200 with a default body so that flow reaches its save step too.
  cloud.script("POST", kAppealPath, {{}});
  cloud.script("GET", "/api/home/device/pair/status",
               {{.body = R"({"status":"approved","device_id":"d","device_token":"t"})"}});

  const std::string login_error = sms_login_and_bind(kPhone, kCode, std::nullopt).error();
  const std::string appeal_error = appeal_and_rebind(kPhone, kCode).error();
  const std::string pairing_error = pair_poll_status("p").error();
  for (const auto& error : {login_error, appeal_error, pairing_error}) {
    // All three flows report the same unsaved-login prefix and never echo the account token in the
    // error.
    EXPECT_TRUE(error.starts_with("登录信息未能保存到本机")) << error;
    EXPECT_EQ(error.find(kAccountToken), std::string::npos);
  }
  // The success lines are absent, so success is logged only after the save.
  EXPECT_FALSE(log.contains("login + bind ok"));
  EXPECT_FALSE(log.contains("pair approved"));
}

TEST_F(LoginTest, CaptchaNeedsBothTexts) {
  const struct {
    ScriptedAnswer answer;
    std::string outcome;
  } cases[] = {
      {{.body = R"({"captcha_id":"c1","svg":"<svg/>","x":1})"}, R"({"captcha_id":"c1","svg":"<svg/>"})"},
      {{.body = R"({"captcha_id":"c1"})"}, "图形验证码响应不完整"},
      {{.body = R"({"captcha_id":"c1","svg":7})"}, "图形验证码响应不完整"},
      {{.body = "<html>"}, "响应解析失败: "},
      {{.status = 503, .body = ""}, "服务端错误 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    cloud.script("GET", "/api/v1/identity/captcha", {c.answer});
    auto captcha = fetch_captcha();
    const std::string outcome = captcha ? json::write(*captcha).dump() : captcha.error();
    // Compared by prefix because the parse error goes on with the parser's own message.
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
  }
  // The captcha request is unauthenticated.
  EXPECT_EQ(cloud.requests().back().header("Authorization"), "");

  // An address the tests use as unreachable, so both calls fail with the network-error prefix and
  // nothing is stored.
  api_base = "http://127.0.0.1:1";
  EXPECT_TRUE(fetch_captcha().error().starts_with("网络错误: ")) << fetch_captcha().error();
  EXPECT_TRUE(sms_login_and_bind(kPhone, kCode, std::nullopt).error().starts_with("网络错误: "));
  EXPECT_FALSE(fs::exists(credentials_file()));
}

TEST_F(LoginTest, PairingSessionTakesOnlyAWholeNonNegativeLifetime) {
  const struct {
    const char* answer;
    std::string outcome;
  } cases[] = {
      {R"({"pair_code":"123456","poll_token":"pt","expires_in_sec":42})", R"({"pair_code":"123456","poll_token":"pt","expires_in_sec":42})"},
      {R"({"pair_code":"123456","poll_token":"pt","expires_in_sec":-5})", R"({"pair_code":"123456","poll_token":"pt","expires_in_sec":600})"},
      {R"({"pair_code":"123456","poll_token":"pt","expires_in_sec":1.5})", R"({"pair_code":"123456","poll_token":"pt","expires_in_sec":600})"},
      {R"({"pair_code":"123456","poll_token":"pt","expires_in_sec":"90"})", R"({"pair_code":"123456","poll_token":"pt","expires_in_sec":600})"},
      {R"({"pair_code":"123456","poll_token":"pt"})", R"({"pair_code":"123456","poll_token":"pt","expires_in_sec":600})"},
      {R"({"pair_code":"123456"})", "配对响应不完整"},
      {R"(not json)", "error decoding response body"},
  };
  for (const auto& c : cases) {
    cloud.script("POST", "/api/home/device/pair", {{.body = c.answer}});
    auto session = pair_create_session();
    EXPECT_EQ(session ? json::write(*session).dump() : session.error(), c.outcome) << c.answer;
  }
  const auto request = cloud.requests().back();
  EXPECT_EQ(request.header("Authorization"), "");
  // The pairing request is unauthenticated and names the machine, with carrier and device type
  // both pc.
  EXPECT_EQ(parsed(request.body), (Json{{"hardware_fingerprint", hardware_id()}, {"device_name", "desk-01"},
                                        {"os_info", "10 (19045)"}, {"carrier", "pc"}, {"device_type", "pc"}}));
  // Creating a pairing session stores nothing.
  EXPECT_FALSE(fs::exists(credentials_file()));
}

TEST_F(LoginTest, PollingStoresAManagedLoginOnlyOnACompleteApproval) {
  const struct {
    const char* answer;
    std::string outcome;
    bool stored;
  } cases[] = {
      {R"({})", R"({"status":"pending","device_id":null})", false},
      {R"({"status":5,"device_id":"d"})", R"({"status":"pending","device_id":null})", false},
      {R"({"status":"rejected","device_id":"d","device_token":"t"})", R"({"status":"rejected","device_id":null})", false},
      {R"({"status":"Approved","device_id":"d","device_token":"t"})", R"({"status":"Approved","device_id":null})", false},
      {R"({"status":"approved","device_id":"d"})", "配对批准响应不完整", false},
      {R"({"status":"approved","device_token":"t"})", "配对批准响应不完整", false},
      {R"({"status":"approved","device_id":"dev-m","device_token":"tok-m"})", R"({"status":"approved","device_id":"dev-m"})", true},
  };
  for (const auto& c : cases) {
    cloud.script("GET", "/api/home/device/pair/status", {{.body = c.answer}});
    // The poll token is form-encoded into the query: space becomes + and & becomes %26.
    auto poll = pair_poll_status("a b&c");
    EXPECT_EQ(poll ? json::write(*poll).dump() : poll.error(), c.outcome) << c.answer;
    EXPECT_EQ(fs::exists(credentials_file()), c.stored) << c.answer;
  }
  const auto request = cloud.requests().back();
  EXPECT_EQ(request.target, "/api/home/device/pair/status?poll_token=a+b%26c");
  EXPECT_EQ(request.header("Authorization"), "");

  const auto credentials = stored();
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->device_token, "tok-m");
  // Without expires_in_days the device token lives 30 days from the pinned clock.
  EXPECT_EQ(credentials->expires_at, kNow + 30 * kDay);
  // A managed login has no account token, and its account expiry is 0.
  EXPECT_EQ(credentials->account_token, "");
  EXPECT_EQ(credentials->account_token_expires_at, 0);
  EXPECT_TRUE(credentials->managed);
  // With the clock pinned the remaining time is exactly 30 * 86400 = 2592000, and account_id is
  // empty.
  EXPECT_EQ(command("get_login_state")["value"].dump(),
            R"({"logged_in":true,"account_id":"","device_id":"dev-m","token_remaining_sec":2592000,"managed":true})");
  // With no stored account type the command answers home.
  EXPECT_EQ(command("get_account_type")["value"], "home");
  EXPECT_TRUE(log.contains("[device_auth] pair approved, managed device=dev-m"));

  cloud.script("GET", "/api/home/device/pair/status",
               {{.body = R"({"status":"approved","device_id":"dev-m","device_token":"tok-m","expires_in_days":1.5})"}});
  ASSERT_TRUE(pair_poll_status("p"));
  EXPECT_EQ(stored()->expires_at, kNow + 30 * kDay);
  cloud.script("GET", "/api/home/device/pair/status",
               {{.body = R"({"status":"approved","device_id":"dev-m","device_token":"tok-m","expires_in_days":3})"}});
  ASSERT_TRUE(pair_poll_status("p"));
  EXPECT_EQ(stored()->expires_at, kNow + 3 * kDay);
}

// A pairing code made before an SMS login never replaces that login: not through an approval the service held
// while the login was made, nor through any later poll of the code. A code made after the login pairs, as any
// pairing replaces a login.
TEST_F(LoginTest, APairingCodeMadeBeforeALoginNeverReplacesIt) {
  constexpr const char* kPollPath = "/api/home/device/pair/status";
  const std::string approved = R"({"status":"approved","device_id":"dev-m","device_token":"tok-m"})";
  // Turns either outcome into one comparable text: the written JSON or the error.
  const auto outcome_of = [](const std::expected<PairPoll, std::string>& outcome) {
    return outcome ? json::write(*outcome).dump() : outcome.error();
  };
  script_login();
  script_bind();
  // Two sessions in order: p-1 is made before the SMS login, p-2 after it.
  cloud.script("POST", "/api/home/device/pair", {{.body = R"({"pair_code":"111111","poll_token":"p-1"})"},
                                                 {.body = R"({"pair_code":"222222","poll_token":"p-2"})"}});
  ASSERT_TRUE(pair_create_session());
  // The poll answer is held, so the poll stays in flight until release_held.
  cloud.script("GET", kPollPath, {{.body = approved, .held = true}});
  {
    testing::HeldCalls calls(cloud);
    // Runs the poll on another thread; arrived waits until the held request reached the cloud, so
    // the login below happens mid-poll.
    const auto poll = calls.start([] { return pair_poll_status("p-1"); });
    ASSERT_TRUE(calls.arrived("GET", kPollPath, 1));
    ASSERT_TRUE(sms_login_and_bind(kPhone, kCode, std::nullopt));
    cloud.release_held();
    // The approval that arrives after the login is refused with kPairingChanged and not stored.
    EXPECT_EQ(outcome_of(poll.get()), kPairingChanged);
  }
  EXPECT_TRUE(log.contains("[device_auth] the stored login changed while this pairing was polled; it is not stored"));

  cloud.script("GET", kPollPath, {{.body = approved}});
  // A fresh approval for p-1 is still refused, so the refusal belongs to the code, not to timing.
  EXPECT_EQ(outcome_of(pair_poll_status("p-1")), kPairingChanged) << "the refusal stays";
  const auto kept = stored();
  ASSERT_TRUE(kept);
  // The SMS login survives unmanaged with its own device token.
  EXPECT_FALSE(kept->managed);
  EXPECT_EQ(kept->device_token, kDeviceToken);

  // A session created after the login pairs and replaces it with a managed login.
  ASSERT_TRUE(pair_create_session());
  EXPECT_EQ(outcome_of(pair_poll_status("p-2")), R"({"status":"approved","device_id":"dev-m"})");
  EXPECT_TRUE(stored()->managed);
}

TEST_F(LoginTest, RebindReplacesOnlyTheDeviceTokenWhenTheServiceGivesOne) {
  const char* kRebindPath = "/api/home/device/rebind";
  // Without a stored login there is nothing to rebind.
  EXPECT_EQ(device_rebind().error(), kNotBound);

  // `expiry` 0: the stored login stays exactly as it was.
  const struct {
    const char* name;
    ScriptedAnswer answer;
    std::string outcome;
    std::int64_t expiry;
  } cases[] = {
      {"not JSON", {.body = "ok"}, "", 0},
      {"token not a text", {.body = R"({"device_token":5})"}, "", 0},
      {"new token", {.body = R"({"device_token":"dev-new","expires_in_days":7})"}, "", kNow + 7 * kDay},
      {"new token, default lifetime", {.body = R"({"device_token":"dev-new","expires_in_days":-1})"}, "", kNow + 30 * kDay},
      {"refused", {.status = 500, .body = R"({"detail":"不行"})"}, "不行（500 Internal Server Error）", 0},
  };
  for (const auto& c : cases) {
    store(earlier_login());
    const std::string before = read_file(credentials_file());
    cloud.script("POST", kRebindPath, {c.answer});
    // Each case starts from the same earlier login, so an unchanged file means the case wrote
    // nothing.
    auto outcome = device_rebind();
    EXPECT_EQ(outcome ? std::string() : outcome.error(), c.outcome) << c.name;
    if (c.expiry != 0) {
      const auto after = stored();
      ASSERT_TRUE(after) << c.name;
      EXPECT_EQ(after->device_token, "dev-new") << c.name;
      EXPECT_EQ(after->expires_at, c.expiry) << c.name;
      // Only the device token and its expiry change; the account token and device id stay the
      // sample's.
      EXPECT_EQ(after->account_token, testing::kSampleAccountToken) << c.name;
      EXPECT_EQ(after->device_id, "dev-1") << c.name;
    } else {
      EXPECT_EQ(read_file(credentials_file()), before) << c.name;
    }
  }
  const auto request = cloud.requests_to("POST", kRebindPath).back();
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + testing::kSampleAccountToken);
  // Rebinding names the existing device id along with the current fingerprint, host name and OS
  // text.
  EXPECT_EQ(parsed(request.body), (Json{{"device_id", "dev-1"}, {"hardware_fingerprint", hardware_id()},
                                        {"device_name", "desk-01"}, {"os_info", "10 (19045)"}}));
  EXPECT_TRUE(log.contains("[device_auth] device dev-1 rebound to current fingerprint"));

  // A paired computer has no account token, and the renewal is refused.
  auto managed = earlier_login();
  managed.account_token = "";
  managed.account_token_expires_at = 0;
  managed.managed = true;
  store(managed);
  cloud.script("POST", "/api/v1/identity/account/refresh", {{.status = 401, .body = "{}"}});
  EXPECT_EQ(device_rebind().error(), kRebindNeedsAccount);
}

TEST_F(LoginTest, UnbindDeletesTheLoginOnlyWhenTheServiceAgrees) {
  EXPECT_EQ(device_unbind().error(), kNotBound);

  auto login = earlier_login();
  // A slash and a space in the id test that it is percent-encoded as one path segment.
  login.device_id = "dev/1 x";
  store(login);
  const std::string path = "/api/v1/me/devices/dev/1 x/unbind";
  // First answer 500, then 200: the failure keeps the login, the success deletes the file.
  cloud.script("POST", path, {{.status = 500, .body = "{}"}, {.status = 200, .body = "{}"}});
  EXPECT_EQ(device_unbind().error(), "服务端错误 500 Internal Server Error");
  EXPECT_TRUE(stored());

  ASSERT_TRUE(device_unbind());
  EXPECT_FALSE(fs::exists(credentials_file()));
  const auto request = cloud.requests_to("POST", path).back();
  // The cloud matched the decoded path, while the sent target carries %2F and %20.
  EXPECT_EQ(request.target, "/api/v1/me/devices/dev%2F1%20x/unbind");
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + testing::kSampleAccountToken);
  // The unbind request has no body.
  EXPECT_EQ(request.body, "");
  EXPECT_TRUE(log.contains("[device_auth] device dev/1 x unbound by user"));

  auto managed = earlier_login();
  // An account expiry of 0 with the refresh answered 401 makes unbind fail with
  // kUnbindNeedsAccount and keep the login.
  managed.account_token_expires_at = 0;
  store(managed);
  cloud.script("POST", "/api/v1/identity/account/refresh", {{.status = 401, .body = "{}"}});
  EXPECT_EQ(device_unbind().error(), kUnbindNeedsAccount);
  EXPECT_TRUE(stored());
}

TEST_F(LoginTest, SyncAccountTypeFallsBackToTheStoredType) {
  auto login = earlier_login();
  login.account_type = "business";
  const struct {
    const char* name;
    bool service_up;
    ScriptedAnswer answer;
    std::string type;
    std::optional<std::string> stored_type;
  } cases[] = {
      {"service down", false, {}, "business", "business"},
      {"refused", true, {.status = 500, .body = "{}"}, "business", "business"},
      {"not JSON", true, {.body = "nope"}, "business", "business"},
      {"no member", true, {.body = R"({"id":"acc-1"})"}, "business", "business"},
      {"other case", true, {.body = R"({"account_type":"Business"})"}, "home", "home"},
      {"not a text", true, {.body = R"({"account_type":1})"}, "home", "home"},
      {"business", true, {.body = R"({"account_type":"business"})"}, "business", "business"},
  };
  for (const auto& c : cases) {
    store(login);
    cloud.script("GET", "/api/v1/identity/me", {c.answer});
    // Each case points the host at the cloud or at an unreachable address before syncing.
    api_base = c.service_up ? cloud.base_url() : "http://127.0.0.1:1";
    EXPECT_EQ(sync_account_type(), c.type) << c.name;
    EXPECT_EQ(stored()->account_type, c.stored_type) << c.name;
  }
  EXPECT_EQ(cloud.requests_to("GET", "/api/v1/identity/me").back().header("Authorization"),
            std::string("Bearer ") + testing::kSampleAccountToken);

  // Without a login there is no account token to ask with.
  fs::remove(credentials_file());
  // Without a login nothing is asked, home is returned, and no file is created.
  EXPECT_EQ(sync_account_type(), "home");
  EXPECT_FALSE(fs::exists(credentials_file()));
}

TEST_F(LoginTest, BootstrapRenewsANearlyExpiredTokenOrNotesThatNobodyIsLoggedIn) {
  // The setup routine's worker, run once as its thread would.
  const auto workers = default_setup_parts().workers;
  ASSERT_EQ(workers.front().name, "device_auth_bootstrap");
  ASSERT_TRUE(workers.front().body);
  workers.front().body(WorkerContext{shell::AppHandle(nullptr), hardware_id()});
  // With no login the worker only logs and makes no request.
  EXPECT_TRUE(log.contains("[device_auth] 未登录，等待用户短信登录"));
  EXPECT_TRUE(cloud.requests().empty());

  auto near_end = earlier_login();
  // A device token expiring one day from now is renewed at startup through the device refresh
  // path.
  near_end.expires_at = kNow + kDay;
  store(near_end);
  cloud.script("POST", "/api/home/device/refresh", {{.body = R"({"device_token":"renewed"})"}});
  device_auth_bootstrap(hardware_id());
  EXPECT_EQ(stored()->device_token, "renewed");
  EXPECT_EQ(cloud.requests_to("POST", "/api/home/device/refresh").size(), 1u);

  auto expired = earlier_login();
  // A token expiring exactly now counts as expired and is not renewed; the worker logs the
  // failure.
  expired.expires_at = kNow;
  store(expired);
  device_auth_bootstrap(hardware_id());
  EXPECT_TRUE(log.contains(" quillfen_client] [device_auth] bootstrap failed: 设备凭证已过期，请重新用手机号 + 验证码登录"));
}

TEST_F(LoginTest, ALoginHeldByTheServiceNeitherHoldsUpTheLocalCommandsNorOutlivesALogout) {
  using Run = std::function<std::expected<LoginSummary, std::string>()>;
  // Both flows begin with the same login request, which is held below.
  const std::vector<std::pair<std::string, Run>> logins = {
      {"sms_login_and_bind", [] { return sms_login_and_bind(kPhone, kCode, std::nullopt); }},
      {"appeal_and_rebind", [] { return appeal_and_rebind(kPhone, kCode); }}};
  for (const auto& [name, run] : logins) {
    SCOPED_TRACE(name);
    // A separate cloud per flow, so each starts with an empty request log.
    testing::StandInCloud held_cloud;
    api_base = held_cloud.base_url();
    held_cloud.script("POST", kLoginPath,
                      {{.body = Json{{"account_token", kAccountToken}, {"account_id", "acc-9"}}.dump(), .held = true}});
    held_cloud.script("POST", kAppealPath, {{.status = 200}});
    held_cloud.script("POST", kBindPath, {{.body = Json{{"device_id", "dev-9"}, {"device_token", kDeviceToken}}.dump()}});
    // The login the logout below will remove while the request is held.
    store(earlier_login());

    testing::HeldCalls calls(held_cloud);
    const auto login = calls.start(run);
    ASSERT_TRUE(calls.arrived("POST", kLoginPath, 1));
    for (const char* local : {"get_login_state", "get_account_type", "logout"}) {
      // Each local command must answer while the login request is held; the last one, logout,
      // deletes the stored login.
      EXPECT_TRUE(calls.answers_while_held([this, local] { return command(local); })) << local;
    }
    held_cloud.release_held();
    const auto outcome = login.get();
    // After release the flow sees the login changed and reports kLoginChanged; "stored" only makes
    // a mismatch readable.
    EXPECT_EQ(outcome ? std::string("stored") : outcome.error(), kLoginChanged);
    EXPECT_FALSE(fs::exists(credentials_file()));
    // Nothing was stored and the bind request was never sent.
    EXPECT_TRUE(held_cloud.requests_to("POST", kBindPath).empty());
  }
}

TEST_F(LoginTest, CommandsTakeTheirArgumentsFromThePage) {
  script_login();
  script_bind();
  // Page arguments use camelCase, and a null accountType sends no account_type.
  const Json reply = command("sms_login_and_bind", {{"phone", kPhone}, {"code", kCode}, {"accountType", nullptr}});
  EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
  EXPECT_EQ(parsed(cloud.requests_to("POST", kLoginPath).back().body), (Json{{"phone", kPhone}, {"code", kCode}}));
  EXPECT_EQ(command("get_login_state")["value"]["device_id"], "dev-9");

  // A number where text is expected fails argument decoding with the command's own error text.
  EXPECT_EQ(command("sms_send_code", {{"phone", 13812345678LL}, {"captchaId", "c"}, {"captchaCode", "x"}})["error"],
            "invalid args `phone` for command `sms_send_code`: invalid type: integer `13812345678`, expected a string");
  // A missing required argument is reported under its page name.
  EXPECT_EQ(command("pair_poll_status")["error"],
            "invalid args `pollToken` for command `pair_poll_status`: command pair_poll_status missing required key pollToken");

  EXPECT_EQ(command("get_device_name")["value"], "desk-01");
  host_name = std::nullopt;
  // With no host name the device name is Unknown.
  EXPECT_EQ(command("get_device_name")["value"], "Unknown");

  // Logout answers ok with a null value, deletes the credentials file and leaves get_login_state
  // logged out.
  EXPECT_EQ(command("logout").dump(), R"({"ok":true,"value":null})");
  EXPECT_FALSE(fs::exists(credentials_file()));
  EXPECT_EQ(command("get_login_state")["value"]["logged_in"], false);
}

}  // namespace
}  // namespace quillfen::device_auth

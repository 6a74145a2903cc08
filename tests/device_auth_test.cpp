/*
 * Tests the device login store and token renewal against a scripted cloud, a temporary data folder
 * and a clock the fixture controls. Each test stores a sample login through the fixture helpers
 * and scripts the cloud's answers for the renewal and API paths. It then calls the public
 * functions and checks the returned values, the requests the cloud received, the credentials file
 * and the log. HeldCalls keep a scripted answer open so that concurrent requests, a logout or
 * local commands can run while a renewal is in flight, until release_held lets it finish.
 */
#include "device_auth.h"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cloud_login.h"
#include "support/files.h"
#include "support/held_calls.h"
#include "support/invoke_command.h"
#include "support/log_capture.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"

namespace quillfen::device_auth {
namespace {

using testing::ScriptedAnswer;

constexpr const char* kHardwareId = testing::kSampleHardwareId;
constexpr const char* kDeviceToken = testing::kSampleDeviceToken;
constexpr const char* kAccountToken = testing::kSampleAccountToken;
// Fixed start of the fixture clock in seconds; every expiry below is an offset from it, e.g.
// login() defaults to kNow + 30 * kDay = kNow + 2,592,000.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86400;

// Fixture shared by every test: a fresh data folder, a scripted cloud, a movable clock and a log
// capture that sees everything the code under test writes.
class DeviceAuthTest : public ::testing::Test {
 protected:
  // Each test starts logged out, without what an earlier one left in this process (a pause after a failed
  // renewal of the same sample token).
  DeviceAuthTest() : host_(cloud.base_url(), [this] { return now.load(); }) { clear_credentials(); }

  // The 30-day default lies outside the early renewal window, so tests that store it and script no
  // renewal send no renewal request unless a 401 forces one.
  static StoredCredentials login(std::int64_t expires_at = kNow + 30 * kDay) {
    return testing::sample_login(kNow, expires_at);
  }
  // ASSERT_TRUE in a void helper returns only from the helper; the test is marked failed but keeps
  // running.
  void store(const StoredCredentials& credentials) { ASSERT_TRUE(testing::store_login(credentials)); }
  // Reads back through the normal unsealing path; passing another hardware id exercises the
  // mismatch rule.
  std::optional<StoredCredentials> stored(std::string_view hardware_id = kHardwareId) {
    return testing::stored_login(hardware_id);
  }

  // Raw bytes of the credentials file, used to compare before and after a call and prove the file
  // was left untouched.
  std::string file_text() {
    std::ifstream file(data.data_folder() / kCredentialsFile);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // Plants arbitrary text without sealing it; the folder is created first so the write has
  // somewhere to land.
  void write_file(const std::string& text) {
    std::filesystem::create_directories(data.data_folder());
    std::ofstream(data.data_folder() / kCredentialsFile) << text;
  }

  // Scripts one renewal answer. Leaving out expires_in_days makes the code under test use thirty
  // days, as checked in DeviceTokenIsRenewedWithinSevenDaysOnly.
  void script_renewal(std::string token = "device-token-NEW", std::optional<std::int64_t> days = std::nullopt) {
    cloud::Json body = {{"device_token", token}};
    if (days) body["expires_in_days"] = *days;
    cloud.script("POST", "/api/home/device/refresh", {{.body = body.dump()}});
  }

  // Counts every renewal request the cloud has received since the test began.
  std::size_t renewals() { return cloud.requests_to("POST", "/api/home/device/refresh").size(); }

  testing::TempDataFolder data;
  testing::StandInCloud cloud;
  // Atomic because request threads read the clock through the host while the test thread moves it.
  std::atomic<std::int64_t> now{kNow};
  testing::LogCapture log;

 private:
  // Declared after cloud and now: members are built in declaration order, and this constructor
  // reads both.
  testing::ScopedCloudHost host_;
};

TEST_F(DeviceAuthTest, StoredLoginKeepsItsKeyOrderAndNeverHoldsATokenInTheClear) {
  store(login());
  const std::string text = file_text();
  // The fixed prefix and suffix pin the two-space indentation and the first and last keys; the
  // token values in between are sealed, so they are not compared.
  EXPECT_TRUE(text.starts_with("{\n  \"account_id\": \"acc-1\",\n  \"account_token\": \"")) << text;
  EXPECT_TRUE(text.ends_with("\n  \"managed\": false,\n  \"account_type\": null\n}")) << text;
  // Neither raw token appears anywhere in the file, so both are sealed.
  EXPECT_EQ(text.find(kDeviceToken), std::string::npos);
  EXPECT_EQ(text.find(kAccountToken), std::string::npos);

  const auto document = cloud::Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : document.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"account_id", "account_token", "account_token_expires_at", "device_id",
                                            "device_token", "hardware_id", "expires_at", "managed", "account_type"}));

  // Reading back unseals to the original values and keeps the expiry exactly.
  const auto back = stored();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->device_token, kDeviceToken);
  EXPECT_EQ(back->account_token, kAccountToken);
  EXPECT_EQ(back->expires_at, kNow + 30 * kDay);
}

TEST_F(DeviceAuthTest, TokensAreSealedWithAKeyOnlyThisUserCanRead) {
  store(login());
  const auto key = data.base() / "keys" / "data-protection.key";
  ASSERT_TRUE(std::filesystem::exists(key));
  // Only owner read and write bits may be set (0600), and the key holds exactly 32 bytes.
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::file_size(key), 32u);

  const auto& host = platform::host();
  auto sealed = host.protect("a secret");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("a secret"), std::string::npos);
  EXPECT_EQ(host.unprotect(*sealed), "a secret");
  std::string tampered = *sealed;
  // Flipping one bit of the last byte must make unprotect fail, so the sealed form is checked, not
  // just hidden.
  tampered.back() = static_cast<char>(tampered.back() ^ 1);
  EXPECT_FALSE(host.unprotect(tampered));
  // Text that was never sealed is refused as well.
  EXPECT_FALSE(host.unprotect("a secret"));
}

TEST_F(DeviceAuthTest, ReadingRules) {
  const std::string base = R"("account_id":"a","account_token":"plain-account","account_token_expires_at":5,)"
                           R"("device_id":"d","device_token":"plain-device",)";
  // Each case is a whole file text and whether it may be read. Older files with plain tokens and
  // unknown keys are accepted; a missing hardware_id, a repeated key, a wrong value type, text
  // after the object or bytes that are not JSON are not.
  const struct {
    const char* name;
    std::string text;
    bool readable;
  } cases[] = {
      {"plain tokens of an older file", "{" + base + R"("hardware_id":")" + kHardwareId + R"(","expires_at":9})", true},
      {"unknown key", "{" + base + R"("hardware_id":")" + kHardwareId + R"(","expires_at":9,"extra":[1]})", true},
      {"no hardware_id", "{" + base + R"("expires_at":9})", false},
      {"duplicate key", "{" + base + R"("hardware_id":")" + kHardwareId + R"(","expires_at":9,"expires_at":9})", false},
      {"expires_at as text", "{" + base + R"("hardware_id":")" + kHardwareId + R"(","expires_at":"9"})", false},
      {"trailing text", "{" + base + R"("hardware_id":")" + kHardwareId + R"(","expires_at":9} x)", false},
      {"not JSON", "\xff\xfe", false},
  };
  // Each case overwrites the previous file, and the file must still exist after a failed read.
  for (const auto& c : cases) {
    write_file(c.text);
    const auto read = stored();
    EXPECT_EQ(read.has_value(), c.readable) << c.name;
    if (read) {
      EXPECT_EQ(read->device_token, "plain-device") << c.name;
      EXPECT_EQ(read->account_token, "plain-account") << c.name;
      // Fields an older file lacks take their defaults: managed false, account_type null.
      EXPECT_FALSE(read->managed) << c.name;
      EXPECT_EQ(read->account_type, std::nullopt) << c.name;
    }
    EXPECT_TRUE(std::filesystem::exists(data.data_folder() / kCredentialsFile)) << c.name << ": the file stays";
  }
}

TEST_F(DeviceAuthTest, UnreadableLoginIsWarnedOnceAndKept) {
  for (const std::string& text : {std::string("garbage"), std::string(R"({"account_id":"a",)")}) {
    // A real login is stored first, so the damaged text replaces a working file.
    store(login());
    // Created after the store, so only warnings from the reads below are counted.
    testing::LogCapture warnings("warn");
    write_file(text);
    EXPECT_FALSE(stored());
    EXPECT_FALSE(login_state(kHardwareId).logged_in);
    // Two reads happened (stored and login_state), yet exactly one warning is expected, so the
    // same unreadable file is not reported twice.
    const auto lines = warnings.lines();
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_THAT(lines[0], ::testing::HasSubstr("[state_file] device_token.json cannot be used, its default applies: "));
    EXPECT_EQ(file_text(), text);
  }
}

TEST_F(DeviceAuthTest, APipeInPlaceOfTheLoginIsAnsweredAtOnce) {
  std::filesystem::create_directories(data.data_folder());
  // A FIFO takes the credentials file's place; opening it for reading normally blocks until a
  // writer appears.
  ASSERT_EQ(::mkfifo((data.data_folder() / kCredentialsFile).c_str(), 0600), 0);
  EXPECT_FALSE(login_state(kHardwareId).logged_in);  // a reader that waited for a writer would hang here
  // The token lookup reports not logged in instead of waiting.
  EXPECT_EQ(current_device_token(kHardwareId).error(), kNotLoggedIn);
}

// The key that sealed the stored tokens is gone or damaged: what is stored is no login, and its sealed
// text never goes out as a bearer token.
TEST_F(DeviceAuthTest, TokensSealedWithALostKeyAreNoLogin) {
  const auto key = data.base() / "keys" / "data-protection.key";
  const struct {
    const char* name;
    // Each damage leaves the key unusable in a different way: gone, too short, or the right size
    // with the wrong content.
    std::function<void()> damage;
  } cases[] = {
      {"key removed", [&] { std::filesystem::remove(key); }},
      {"key truncated", [&] { std::filesystem::resize_file(key, 10); }},
      {"key replaced", [&] { std::ofstream(key, std::ios::trunc) << std::string(32, 'k'); }},
  };
  for (const auto& c : cases) {
    // Each round stores a fresh login before damaging the key, so every case starts from a file
    // that was readable.
    store(login());
    const std::string before = file_text();
    c.damage();
    testing::LogCapture warnings("warn");

    EXPECT_FALSE(stored()) << c.name;
    EXPECT_FALSE(login_state(kHardwareId).logged_in) << c.name;
    // Both the request and the account token lookup fail before contacting the cloud, which the
    // empty request list confirms.
    EXPECT_EQ(device_get(kHardwareId, "/api/home/x", {}).error(), kNotLoggedIn) << c.name;
    EXPECT_EQ(valid_account_token(kHardwareId).error(), kNotLoggedIn) << c.name;
    EXPECT_TRUE(cloud.requests().empty()) << c.name;
    EXPECT_EQ(file_text(), before) << c.name << ": the file stays";
    // Other warnings may appear, but this one must come exactly once across all four reads.
    std::size_t unreadable = 0;
    for (const auto& line : warnings.lines()) {
      unreadable += line.find("device_token.json cannot be used, its default applies: its sealed tokens do not "
                              "open") != std::string::npos;
    }
    EXPECT_EQ(unreadable, 1u) << c.name << ": warned once";
  }
}

TEST_F(DeviceAuthTest, AKeyFileLeftEmptyByACrashIsReplaced) {
  const auto keys = data.base() / "keys";
  std::filesystem::create_directories(keys);
  // A zero-length key file, as an interrupted creation could leave.
  std::ofstream(keys / "data-protection.key").close();

  store(login());
  // The empty key was replaced by a new 32-byte key, and the login sealed with it reads back.
  EXPECT_EQ(std::filesystem::file_size(keys / "data-protection.key"), 32u);
  EXPECT_EQ(stored()->device_token, kDeviceToken);
  EXPECT_TRUE(log.contains("[data_protection] the protection key")) << "moved aside with a warning";
  std::size_t aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(keys)) {
    const auto name = entry.path().filename().string();
    // The empty file is renamed with a damaged- suffix rather than deleted, and no dot-prefixed
    // temporary remains.
    if (name.starts_with("data-protection.key.damaged-")) ++aside;
    EXPECT_FALSE(name.starts_with(".")) << name << ": no temporary is left";
  }
  EXPECT_EQ(aside, 1u);
}

// A kill during the first key creation leaves its temporary beside the key (before or after the key was
// linked into place); the next process removes it, and nothing else.
TEST_F(DeviceAuthTest, KeyTemporariesLeftByAKilledCreationAreRemoved) {
  const auto keys = data.base() / "keys";
  std::filesystem::create_directories(keys);
  const auto left = keys / ".data-protection.key.new-Q3xZ9a";
  // Only this name has the shape of a temporary the key creation leaves; the other two files must
  // survive.
  std::ofstream(left) << "half a key";
  std::ofstream(keys / ".data-protection.key.new-notmine") << "other";
  std::ofstream(keys / "notes") << "other";

  store(login());
  EXPECT_EQ(std::filesystem::file_size(keys / "data-protection.key"), 32u);
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(keys / ".data-protection.key.new-notmine"));
  EXPECT_TRUE(std::filesystem::exists(keys / "notes"));
  // The log counts exactly one removed temporary.
  EXPECT_TRUE(log.contains("[data_protection] removed 1 temporary key files left by an interrupted key creation"));
  EXPECT_EQ(stored()->device_token, kDeviceToken);
}

TEST_F(DeviceAuthTest, AKeyTemporaryBesideAKeyInPlaceIsRemovedOnFirstUse) {
  const auto keys = data.base() / "keys";
  std::filesystem::create_directories(keys);
  std::ofstream(keys / "data-protection.key") << std::string(32, 'k');
  // Owner read and write only, as a created key has (see
  // TokensAreSealedWithAKeyOnlyThisUserCanRead).
  std::filesystem::permissions(keys / "data-protection.key", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A second hard link to the key models the moment after the temporary was linked into place but
  // before it was removed.
  std::filesystem::create_hard_link(keys / "data-protection.key", keys / ".data-protection.key.new-a1B2c3");

  store(login());
  EXPECT_FALSE(std::filesystem::exists(keys / ".data-protection.key.new-a1B2c3"));
  // Removing the extra link leaves the key's content as it was.
  EXPECT_EQ(testing::read_file(keys / "data-protection.key"), std::string(32, 'k')) << "the key itself stays";
  EXPECT_EQ(stored()->device_token, kDeviceToken);
}

TEST_F(DeviceAuthTest, ALoginBelongsToItsHardwareId) {
  store(login());
  // A login stored for one hardware id is not given out for another; the read is logged as a
  // mismatch.
  EXPECT_FALSE(stored("ffffffffffffffffffffffffffffffff"));
  EXPECT_TRUE(log.contains("[device_auth] stored credentials hardware mismatch, discarding"));
  // The mismatch does not delete the file: the right id still reads it.
  EXPECT_TRUE(stored(kHardwareId));
}

TEST_F(DeviceAuthTest, AFailedSaveIsReportedAndNotLoggedAsCached) {
  std::filesystem::create_directories(data.base());
  // A regular file occupies the data folder's path, so the save cannot create its file there.
  std::ofstream(data.data_folder()) << "a file where the data folder should be";
  // save_credentials is called with credentials_lock held, as the code under test does.
  const std::scoped_lock guard(credentials_lock());
  EXPECT_FALSE(save_credentials(login()));
  // A failed save returns false and does not log that the credentials were cached.
  EXPECT_FALSE(log.contains("credentials cached"));
}

TEST_F(DeviceAuthTest, AccountType) {
  const struct {
    std::optional<std::string> stored;
    const char* expected;
  } cases[] = {{"business", "business"}, {"Business", "home"}, {" business", "home"}, {"home", "home"},
               {std::nullopt, "home"}};
  for (const auto& c : cases) EXPECT_EQ(account_type_or_home(c.stored), c.expected) << c.stored.value_or("null");
  EXPECT_EQ(current_account_type(kHardwareId), "home");  // no login
}

TEST_F(DeviceAuthTest, DeviceTokenIsRenewedWithinSevenDaysOnly) {
  script_renewal();
  // Expiry one second past the window: the stored token is returned and nothing is renewed.
  store(login(kNow + kRenewalWindowSeconds + 1));
  EXPECT_EQ(current_device_token(kHardwareId), kDeviceToken);
  EXPECT_EQ(renewals(), 0u);

  // Expiry exactly at the window's edge: the boundary counts as inside, so one renewal runs.
  store(login(kNow + kRenewalWindowSeconds));
  EXPECT_EQ(current_device_token(kHardwareId), "device-token-NEW");
  EXPECT_EQ(renewals(), 1u);
  // The renewal authenticates with the old device token.
  EXPECT_EQ(cloud.requests_to("POST", "/api/home/device/refresh")[0].header("Authorization"),
            std::string("Bearer ") + kDeviceToken);
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->device_token, "device-token-NEW");
  EXPECT_EQ(stored()->expires_at, kNow + 30 * kDay);  // no expires_in_days: thirty days
  // A device renewal leaves the account token as it was.
  EXPECT_EQ(stored()->account_token, kAccountToken);
}

TEST_F(DeviceAuthTest, ExpiredDeviceTokenIsRefusedAndKept) {
  // Expiry equal to now already counts as expired: the token is refused, not renewed, and the
  // stored login stays.
  store(login(kNow));
  EXPECT_EQ(current_device_token(kHardwareId).error(), kDeviceTokenExpired);
  EXPECT_FALSE(login_state(kHardwareId).logged_in);
  EXPECT_TRUE(stored());
  EXPECT_EQ(renewals(), 0u);
}

TEST_F(DeviceAuthTest, FailedRenewalKeepsTheOldToken) {
  // The renewal fails with 500 while the token still has a day left.
  cloud.script("POST", "/api/home/device/refresh", {{.status = 500}});
  store(login(kNow + kDay));
  const std::string before = file_text();
  EXPECT_EQ(current_device_token(kHardwareId), kDeviceToken);
  // The old token is returned and the file is not rewritten.
  EXPECT_EQ(file_text(), before);
  EXPECT_TRUE(log.contains("[device_auth] refresh failed: refresh returned 500 Internal Server Error, 暂用旧 token"));
}

TEST_F(DeviceAuthTest, ExpiryArithmeticSaturates) {
  store(login(kNow + kDay));
  // Days times 86400 would overflow; the expiry is clamped to the largest value.
  script_renewal("t-huge", std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(current_device_token(kHardwareId), "t-huge");
  EXPECT_EQ(stored()->expires_at, std::numeric_limits<std::int64_t>::max());

  store(login(kNow + kDay));
  // A negative day count is treated as zero, so the expiry becomes now.
  script_renewal("t-negative", -5);
  ASSERT_TRUE(force_refresh_device_token(kHardwareId, kDeviceToken));
  EXPECT_EQ(stored()->expires_at, kNow);  // never a negative duration

  // Subtracting now from the smallest expiry must not wrap into a large remaining time.
  store(login(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(current_device_token(kHardwareId).error(), kDeviceTokenExpired);
  // With now near the minimum and expiry at the maximum, the difference overflows and is reported
  // as the maximum.
  now = std::numeric_limits<std::int64_t>::min() + 5;
  store(login(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(login_state(kHardwareId).token_remaining_sec, std::numeric_limits<std::int64_t>::max());
}

TEST_F(DeviceAuthTest, EightThreadsInTheRenewalWindowRenewOnce) {
  script_renewal();
  // One day left puts every thread inside the renewal window.
  store(login(kNow + kDay));
  std::vector<std::thread> threads;
  std::vector<std::string> tokens(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { tokens[i] = current_device_token(kHardwareId).value_or("error"); });
  }
  for (auto& thread : threads) thread.join();
  // Only one thread renews; the others end with the token it stored.
  EXPECT_EQ(renewals(), 1u);
  for (const auto& token : tokens) EXPECT_EQ(token, "device-token-NEW");
}

constexpr const char* kRenewalPath = "/api/home/device/refresh";

// A local command invoked as the page invokes it.
auto local_command(const char* name) {
  // Runs a local command with empty arguments and no app handle, as a callable for
  // answers_while_held.
  return [name] { return testing::invoke_command(name, cloud::Json::object(), shell::AppHandle(nullptr)); };
}

// Folds a transport error into -1 so each future carries a plain status.
long status_of(const std::expected<cloud::Response, std::string>& answer) { return answer ? answer->status : -1; }

TEST_F(DeviceAuthTest, RequestsRefusedTogetherShareOneRenewalWhileTheLoginStateAnswers) {
  store(login());
  // The first four calls are refused with 401; the retries are answered 200.
  cloud.script("POST", "/api/home/x",
               {{.status = 401}, {.status = 401}, {.status = 401}, {.status = 401}, {.status = 200}});
  cloud.script("POST", kRenewalPath, {{.body = R"({"device_token":"device-token-NEW"})", .held = true}});
  testing::HeldCalls calls(cloud);
  std::vector<std::shared_future<long>> answers;
  for (int i = 0; i < 4; ++i) {
    answers.push_back(calls.start([] { return status_of(device_post(kHardwareId, "/api/home/x", {})); }));
  }
  // Probe only once all four requests and the single renewal have reached the cloud.
  ASSERT_TRUE(calls.arrived("POST", "/api/home/x", 4));
  ASSERT_TRUE(calls.arrived("POST", kRenewalPath, 1));
  // Login state and account type answer while the renewal is held, so they do not wait behind it.
  EXPECT_TRUE(calls.answers_while_held(local_command("get_login_state")));
  EXPECT_TRUE(calls.answers_while_held(local_command("get_account_type")));

  cloud.release_held();
  for (const auto& answer : answers) EXPECT_EQ(answer.get(), 200);
  EXPECT_EQ(renewals(), 1u);
  const auto sent = cloud.requests_to("POST", "/api/home/x");
  ASSERT_EQ(sent.size(), 8u);
  // Indexes 4 to 7 are the retries, each carrying the renewed token.
  for (std::size_t i = 4; i < sent.size(); ++i) EXPECT_EQ(sent[i].header("Authorization"), "Bearer device-token-NEW");
  EXPECT_EQ(stored()->device_token, "device-token-NEW");
}

TEST_F(DeviceAuthTest, AFailedRenewalInTheWindowServesTheWholeBatchAndIsRetriedOnlyLater) {
  // One day left, so each request first tries an early renewal, which fails with 500.
  store(login(kNow + kDay));
  cloud.script("POST", kRenewalPath, {{.status = 500, .held = true}});
  cloud.script("GET", "/api/home/x", {{.status = 200}});
  {
    testing::HeldCalls calls(cloud);
    std::vector<std::shared_future<long>> answers;
    for (int i = 0; i < 6; ++i) {
      answers.push_back(calls.start([] { return status_of(device_get(kHardwareId, "/api/home/x", {})); }));
    }
    ASSERT_TRUE(calls.arrived("POST", kRenewalPath, 1));
    EXPECT_TRUE(calls.answers_while_held(local_command("get_login_state")));
    cloud.release_held();
    // All six requests are served with the old token after the one failed renewal.
    for (const auto& answer : answers) EXPECT_EQ(answer.get(), 200);
  }
  EXPECT_EQ(renewals(), 1u);
  for (const auto& sent : cloud.requests_to("GET", "/api/home/x")) {
    EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kDeviceToken);
  }

  // The old token is used without a new try until the pause is over.
  now = kNow + kEarlyRenewalRetrySeconds - 1;
  EXPECT_EQ(current_device_token(kHardwareId), kDeviceToken);
  EXPECT_EQ(renewals(), 1u);
  // At exactly kNow + kEarlyRenewalRetrySeconds the pause is over and the next call renews.
  now = kNow + kEarlyRenewalRetrySeconds;
  script_renewal();
  EXPECT_EQ(current_device_token(kHardwareId), "device-token-NEW");
  EXPECT_EQ(renewals(), 2u);
}

TEST_F(DeviceAuthTest, ALogoutDuringARenewalStaysLoggedOut) {
  store(login());
  cloud.script("POST", "/api/home/x", {{.status = 401}, {.status = 200}});
  cloud.script("POST", kRenewalPath, {{.body = R"({"device_token":"device-token-NEW"})", .held = true}});
  testing::HeldCalls calls(cloud);
  const auto answer = calls.start([] { return status_of(device_post(kHardwareId, "/api/home/x", {})); });
  ASSERT_TRUE(calls.arrived("POST", kRenewalPath, 1));
  // Logout answers while the renewal is held, without waiting for it.
  EXPECT_TRUE(calls.answers_while_held(local_command("logout")));

  cloud.release_held();
  // The request of the login that is gone is not sent again with that login's renewed token.
  EXPECT_EQ(answer.get(), 401);
  EXPECT_EQ(cloud.requests_to("POST", "/api/home/x").size(), 1u);
  // The logout removed the file, and the finished renewal did not write it back.
  EXPECT_FALSE(std::filesystem::exists(data.data_folder() / kCredentialsFile));
  EXPECT_FALSE(login_state(kHardwareId).logged_in);
}

// A request waits for the early renewal of its token, and a logout comes meanwhile: when the renewal fails, the
// request is not sent with the token of the login that is gone.
TEST_F(DeviceAuthTest, ARequestWhoseEarlyRenewalFailsAfterALogoutIsNotSent) {
  store(login(kNow + kDay));
  // The renewal fails while held, so after the logout only the old token would be left to send.
  cloud.script("POST", kRenewalPath, {{.status = 500, .held = true}});
  cloud.script("GET", "/api/home/x", {{.status = 200}});
  testing::HeldCalls calls(cloud);
  const auto answer = calls.start([] { return device_get(kHardwareId, "/api/home/x", {}); });
  ASSERT_TRUE(calls.arrived("POST", kRenewalPath, 1));
  EXPECT_TRUE(calls.answers_while_held(local_command("logout")));

  cloud.release_held();
  const auto& outcome = answer.get();
  // A sent request turns into a text that cannot equal kNotLoggedIn, so one check covers both
  // outcomes with a readable message.
  EXPECT_EQ(outcome ? fmt::format("sent, answered {}", outcome->status) : outcome.error(), kNotLoggedIn);
  EXPECT_TRUE(cloud.requests_to("GET", "/api/home/x").empty());
}

// The pause after a failed early renewal belongs to the token that failed: saves that keep that token (an
// account-token renewal) leave it in force, and a login stored with another token is renewed at once.
TEST_F(DeviceAuthTest, ThePauseAfterAFailedRenewalLastsUntilTheDeviceTokenChanges) {
  store(login(kNow + kDay));
  cloud.script("POST", kRenewalPath, {{.status = 500}});
  // The failed early renewal starts the pause for this device token.
  EXPECT_EQ(current_device_token(kHardwareId), kDeviceToken);
  ASSERT_EQ(renewals(), 1u);

  // Ten seconds on, inside the pause, an account token renewal saves the login with the same
  // device token.
  now = kNow + 10;
  cloud.script("POST", "/api/v1/identity/account/refresh",
               {{.body = R"({"account_id":"acc-1","account_token":"account-token-NEW"})"}});
  ASSERT_EQ(refresh_account_token(kHardwareId), "account-token-NEW");
  ASSERT_EQ(stored()->account_token, "account-token-NEW");
  // The save kept the device token, so the pause still holds and no renewal is sent.
  EXPECT_EQ(current_device_token(kHardwareId), kDeviceToken);
  EXPECT_EQ(renewals(), 1u);

  // A login stored with another device token is not under the pause and is renewed at once.
  auto other = login(kNow + kDay);
  other.device_token = "device-token-OTHER";
  store(other);
  script_renewal();
  EXPECT_EQ(current_device_token(kHardwareId), "device-token-NEW");
  EXPECT_EQ(renewals(), 2u);
}

TEST_F(DeviceAuthTest, NoRequestWithoutALogin) {
  EXPECT_EQ(device_post(kHardwareId, "/api/home/x", {{"a", 1}}).error(), kNotLoggedIn);
  EXPECT_EQ(device_get(kHardwareId, "/api/home/x", {}).error(), kNotLoggedIn);
  EXPECT_EQ(valid_account_token(kHardwareId).error(), kNotLoggedIn);
  EXPECT_EQ(refresh_account_token(kHardwareId).error(), kNotLoggedIn);
  // None of the four calls contacted the cloud.
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(DeviceAuthTest, UnauthorizedThenSuccessAfterForcedRenewalKeepsTheLogin) {
  store(login());
  script_renewal();
  cloud.script("POST", "/api/home/x", {{.status = 401}, {.status = 200, .body = R"({"ok":true})"}});
  const auto answer = device_post(kHardwareId, "/api/home/x", {{"k", "v"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  const auto sent = cloud.requests_to("POST", "/api/home/x");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kDeviceToken);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer device-token-NEW");
  // The retry sends the same JSON body and content type as the first attempt.
  EXPECT_EQ(sent[1].body, R"({"k":"v"})");
  EXPECT_EQ(sent[1].header("Content-Type"), "application/json");
  EXPECT_TRUE(log.contains("[device_auth] POST /api/home/x 401, 尝试 refresh 重试一次"));
  EXPECT_EQ(stored()->device_token, "device-token-NEW");
}

TEST_F(DeviceAuthTest, UnauthorizedWhenForcedRenewalFailsReturnsTheFirstAnswer) {
  store(login());
  cloud.script("POST", "/api/home/device/refresh", {{.status = 401}});
  // The renewal itself is refused, so no retry follows and the first 401 is returned with its
  // detail.
  cloud.script("GET", "/api/home/x", {{.status = 401, .body = R"({"detail":"token revoked"})"}});
  const std::string before = file_text();
  const auto answer = device_get(kHardwareId, "/api/home/x", {{"page", "1"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(cloud::server_error_text(*answer), "token revoked（401 Unauthorized）");
  EXPECT_EQ(cloud.requests_to("GET", "/api/home/x").size(), 1u);
  // The query parameters were encoded into the request target.
  EXPECT_EQ(cloud.requests_to("GET", "/api/home/x")[0].target, "/api/home/x?page=1");
  // A failed forced renewal leaves the stored login untouched.
  EXPECT_EQ(file_text(), before);
  EXPECT_TRUE(log.contains("[device_auth] 401 后 refresh failed: refresh returned 401 Unauthorized"));
}

TEST_F(DeviceAuthTest, UnauthorizedTwiceAroundASuccessfulRenewalDeletesTheLogin) {
  store(login());
  script_renewal();
  cloud.script("POST", "/api/home/x", {{.status = 401}});
  // The retry with the renewed token is refused again, so the login is treated as dead and its
  // file deleted.
  const auto answer = device_post(kHardwareId, "/api/home/x", {});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(cloud.requests_to("POST", "/api/home/x").size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(data.data_folder() / kCredentialsFile));
  EXPECT_TRUE(log.contains("[device_auth] /api/home/x 401 after refresh retry, token dead（已解绑/失效），清除本地凭证"));
}

TEST_F(DeviceAuthTest, ARenewalByAnotherRequestIsUsedNotRenewedAway) {
  store(login());
  script_renewal();
  // This request was refused with the old token; meanwhile the stored token was renewed to this one.
  auto renewed = login();
  renewed.device_token = "renewed-by-another-request";
  store(renewed);
  // The refused token differs from the stored one, so the stored token is returned without a
  // request.
  EXPECT_EQ(force_refresh_device_token(kHardwareId, kDeviceToken), "renewed-by-another-request");
  EXPECT_EQ(renewals(), 0u);
  // When the refused token is the stored one, a real renewal runs.
  EXPECT_EQ(force_refresh_device_token(kHardwareId, "renewed-by-another-request"), "device-token-NEW");
  EXPECT_EQ(renewals(), 1u);
}

TEST_F(DeviceAuthTest, AccountTokenIsUsedUntilItExpiresThenRenewed) {
  auto credentials = login();
  credentials.account_token_expires_at = kNow + 1;
  store(credentials);
  // The account token is still valid one second before its expiry, so no request is made.
  EXPECT_EQ(valid_account_token(kHardwareId), kAccountToken);
  EXPECT_TRUE(cloud.requests().empty());

  // At its expiry time the account token counts as expired and is renewed.
  now = kNow + 1;
  cloud.script("POST", "/api/v1/identity/account/refresh",
               {{.body = R"({"account_id":"acc-2","account_token":"account-token-NEW"})"}});
  EXPECT_EQ(valid_account_token(kHardwareId), "account-token-NEW");
  const auto sent = cloud.requests_to("POST", "/api/v1/identity/account/refresh");
  ASSERT_EQ(sent.size(), 1u);
  // The account renewal authenticates with the device token.
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kDeviceToken);
  const auto after = stored();
  EXPECT_EQ(after->account_id, "acc-2");
  EXPECT_EQ(after->account_token, "account-token-NEW");
  // The answer has no expiry, so the new account token gets 7200 seconds from now, and the account
  // id is taken from the answer.
  EXPECT_EQ(after->account_token_expires_at, kNow + 1 + 7200);
  EXPECT_EQ(after->device_token, kDeviceToken);
}

// An account token renewed while the login was logged out is not handed to the request that asked for it.
TEST_F(DeviceAuthTest, AnAccountTokenRenewedAcrossALogoutIsNotUsed) {
  auto credentials = login();
  credentials.account_token_expires_at = kNow;
  store(credentials);
  cloud.script("POST", "/api/v1/identity/account/refresh",
               {{.body = R"({"account_id":"acc-1","account_token":"account-token-NEW"})", .held = true}});
  testing::HeldCalls calls(cloud);
  // The account token is already expired, so this call starts a renewal that is then held.
  const auto token = calls.start([] { return valid_account_token(kHardwareId); });
  ASSERT_TRUE(calls.arrived("POST", "/api/v1/identity/account/refresh", 1));
  EXPECT_TRUE(calls.answers_while_held(local_command("logout")));

  cloud.release_held();
  const auto& outcome = token.get();
  EXPECT_EQ(outcome ? "token " + *outcome : outcome.error(), kNotLoggedIn);
  // The renewed token is not returned, and the logout is not undone by a save.
  EXPECT_FALSE(stored());
}

TEST_F(DeviceAuthTest, AccountTokenRenewalFailures) {
  store(login());
  cloud.script("POST", "/api/v1/identity/account/refresh", {{.status = 401, .body = R"({"detail":"设备已解绑"})"}});
  // A refused account renewal turns into a text asking for a new login, with the server's detail
  // and status inside.
  EXPECT_EQ(refresh_account_token(kHardwareId).error(),
            "账号凭证已过期且无法自动续期，请重新用手机号 + 验证码登录（设备已解绑（401 Unauthorized））");

  cloud.script("POST", "/api/v1/identity/account/refresh", {{.body = R"({"account_id":"a"})"}});
  // An answer without account_token is a decode error, and the stored token is kept.
  EXPECT_EQ(refresh_account_token(kHardwareId).error(), cloud::kDecodeError);
  EXPECT_EQ(stored()->account_token, kAccountToken);
}

TEST_F(DeviceAuthTest, LoginStateInKeyOrder) {
  // Logged out: every id and the remaining time are null and managed is false, in this fixed key
  // order.
  EXPECT_EQ(json::write(login_state(kHardwareId)).dump(),
            R"({"logged_in":false,"account_id":null,"device_id":null,"token_remaining_sec":null,"managed":false})");
  auto credentials = login(kNow + 100);
  credentials.managed = true;
  store(credentials);
  // token_remaining_sec is expires_at minus now: (kNow + 100) - kNow = 100.
  EXPECT_EQ(json::write(login_state(kHardwareId)).dump(),
            R"({"logged_in":true,"account_id":"acc-1","device_id":"dev-1","token_remaining_sec":100,"managed":true})");
}

TEST_F(DeviceAuthTest, TokensNeverReachALogLineOrAnErrorText) {
  // Trace level captures every log line written during the test.
  testing::LogCapture everything("trace");
  store(login(kNow + kDay));
  cloud.script("POST", "/api/home/device/refresh", {{.status = 500, .body = R"({"detail":"down"})"}});
  cloud.script("POST", "/api/v1/identity/account/refresh", {{.status = 403}});
  cloud.script("POST", "/api/home/x", {{.status = 401}});
  const auto text_of = [](const auto& result) { return result ? std::string("answered") : result.error(); };
  std::vector<std::string> texts;
  texts.push_back(text_of(device_post(kHardwareId, "/api/home/x", {})));
  texts.push_back(text_of(refresh_account_token(kHardwareId)));
  for (const auto& line : everything.lines()) texts.push_back(line);
  // Beyond the two result texts, at least two log lines were captured, so the scan below covers
  // real output.
  ASSERT_GT(texts.size(), 3u);
  for (const auto& text : texts) {
    EXPECT_EQ(text.find(kDeviceToken), std::string::npos) << text;
    EXPECT_EQ(text.find(kAccountToken), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quillfen::device_auth

/*
 * Checks Updater's feed check and signed install with keys and signatures made by the real signing
 * tool, run through std::system, while a StandInCloud serves the feed and the installer. SetUp
 * makes two key pairs, an installer of at least 300,000 bytes and an old program file without the
 * execute bit. Each test serves a feed, calls check for an offer and passes the offer's page JSON
 * to download_and_install. It then inspects the target file and the progress events. Failure cases
 * check the error text and that the target is untouched, with no leftover .program.update- file.
 */
#include "shell/updater.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/files.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"

namespace quillfen::updater {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedAnswer;
using testing::StandInCloud;

using testing::read_file;
using testing::write_file;

// The buffer holds 4 output characters per started 3-byte group, plus the NUL that EVP_EncodeBlock
// writes. For 5 bytes that is 8 characters in a 9-byte buffer; the resize then drops the NUL.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Output is discarded and stdin is /dev/null, so the tool can never wait on a prompt; a nonzero
// exit status fails the test.
void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1 </dev/null").c_str()), 0) << command;
}

// Keys and signatures come from the real signature tool, so the verifier is held to its format.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.base() / "update";
    fs::create_directories(dir_);
    run(fmt::format("minisign -G -W -p '{0}/k.pub' -s '{0}/k.sec'", dir_.string()));
    // A second key pair, which the foreign-signature case signs with.
    run(fmt::format("minisign -G -W -p '{0}/other.pub' -s '{0}/other.sec'", dir_.string()));
    // Several pieces' worth, so progress arrives in more than one message.
    for (int i = 0; installer_.size() < 300'000; ++i) installer_ += fmt::format("new program line {}\n", i);
    write_file(dir_ / "installer.bin", installer_);
    target_ = dir_ / "program";
    write_file(target_, kOldProgram);
    // The target starts without the execute bit, so finding the bit after an install shows that
    // the install set it.
    fs::permissions(target_, fs::perms::owner_read | fs::perms::owner_write);
    cloud_.script("GET", "/dl/installer.bin", {{200, installer_, "application/octet-stream"}});
  }

  // The signature file for installer.bin made with `key` ("k" or "other"); `flags` such as "-l".
  std::string sign(std::string_view key = "k", std::string_view flags = "") {
    const auto file = dir_ / "installer.bin";
    // The tool writes installer.bin.minisig next to the file, and -t sets the trusted comment that
    // the verifier also checks.
    run(fmt::format("minisign -S {} -s '{}/{}.sec' -m '{}' -t 'kelpwise test'", flags, dir_.string(), key, file.string()));
    return read_file(fs::path(file.string() + ".minisig"));
  }

  void serve_feed(std::string_view version, const std::string& signature, std::string url = {}) {
    Json entry{{"url", url.empty() ? cloud_.base_url() + "/dl/installer.bin" : url}};
    // With an empty signature the key is left out altogether, which is how the missing-signature
    // case is built.
    if (!signature.empty()) entry["signature"] = signature;
    const Json feed{{"version", version},
                    {"pub_date", "2026-12-01T08:00:00Z"},
                    {"notes", "Faster scans"},
                    {"platforms", {{std::string(kPlatform), entry}, {"windows-x86_64", {{"url", "https://x.test/a.exe"}}}}}};
    cloud_.script("GET", "/downloads/pc/latest.json", {{200, feed.dump()}});
  }

  // The public key is the whole .pub file in base64, and the running version is 1.1.0, so any feed
  // version above that is an offer.
  Updater updater(std::string feed_url = {}) {
    return Updater({.feed_url = feed_url.empty() ? cloud_.base_url() + "/downloads/pc/latest.json" : feed_url,
                    .public_key = base64(read_file(dir_ / "k.pub"))},
                   "1.1.0", target_);
  }

  // An update temp file left in the folder counts as a change, just as changed content does.
  bool target_unchanged() const {
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().starts_with(".program.update-")) return false;
    }
    return read_file(target_) == kOldProgram;
  }

  static constexpr std::string_view kOldProgram = "old program\n";
  testing::TempDataFolder folder_;
  StandInCloud cloud_;
  fs::path dir_;
  fs::path target_;
  std::string installer_;
};

TEST_F(UpdaterTest, AGoodSignatureInstallsTheInstallerWithProgressInOrder) {
  const struct {
    const char* name;
    const char* flags;
    bool as_base64;
  } cases[] = {
      {"prehashed", "", false},
      {"legacy", "-l", false},
      {"as base64", "", true},
  };
  // The target is reset before each case, because the previous case's install replaced it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(target_, kOldProgram);
    const std::string signature = sign("k", c.flags);
    serve_feed("1.2.0", c.as_base64 ? base64(signature) : signature);
    auto u = updater();
    // The outer result carries an error, and an empty inner value means nothing newer is on offer.
    const auto offer = u.check(std::chrono::seconds(10));
    ASSERT_TRUE(offer.has_value()) << offer.error();
    ASSERT_TRUE(offer->has_value());
    const Json page = (*offer)->to_page();
    EXPECT_EQ(page["version"], "1.2.0");
    EXPECT_EQ(page["currentVersion"], "1.1.0");
    EXPECT_EQ(page["date"], "2026-12-01T08:00:00Z");
    EXPECT_EQ(page["body"], "Faster scans");
    EXPECT_EQ(page["rawJson"]["notes"], "Faster scans");

    std::vector<Json> events;
    const auto installed = u.download_and_install(page, [&](const Json& m) { events.push_back(m); });
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(read_file(target_), installer_);
    EXPECT_NE(fs::status(target_).permissions() & fs::perms::owner_exec, fs::perms::none);

    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", installer_.size()}}}}));
    EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
    std::size_t received = 0;
    // Every event between Started and Finished must be Progress, and their chunk lengths must add
    // up to the installer's size.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      ASSERT_EQ(events[i]["event"], "Progress") << events[i].dump();
      received += events[i]["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(received, installer_.size());
  }
}

TEST_F(UpdaterTest, ABadMissingOrForeignSignatureInstallsNothing) {
  const std::string good = sign();
  const auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(good);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }();
  const auto joined = [](std::vector<std::string> l) { return fmt::format("{}\n", fmt::join(l, "\n")); };
  auto forged_comment = lines;
  // The third line of a signature file holds the trusted comment; changing it alone must break
  // verification.
  forged_comment[2] = "trusted comment: timestamp:0\tfile:other";
  const std::string truncated = installer_.substr(0, installer_.size() / 2);

  const struct {
    const char* name;
    std::string signature;
    std::string served;  // what the download site sends
    const char* error;
  } cases[] = {
      {"installer altered", good, installer_ + "x", "signature does not match"},
      {"truncated download", good, truncated, "signature does not match"},
      {"missing signature", "", installer_, "no signature"},
      {"another key", sign("other"), installer_, "another key"},
      {"forged trusted comment", joined(forged_comment), installer_, "trusted comment does not match"},
      {"not a signature", "untrusted comment: x\nAAAA\n", installer_, "not a signature file"},
      // Padding with nothing to pad, in the feed's base64 form and in the signature's own lines.
      {"only padding", "====", installer_, "not a signature file"},
      {"padding for a signature line", "untrusted comment: x\n====\ntrusted comment: t\n========\n", installer_,
       "signature line is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_feed("1.2.0", c.signature);
    cloud_.script("GET", "/dl/installer.bin", {{200, c.served, "application/octet-stream"}});
    auto u = updater();
    const auto offer = u.check(std::chrono::seconds(10));
    // Every case gets past check, so the refusal happens at install time.
    ASSERT_TRUE(offer && *offer);
    const auto installed = u.download_and_install((*offer)->to_page(), [](const Json&) {});
    ASSERT_FALSE(installed.has_value());
    EXPECT_NE(installed.error().find(c.error), std::string::npos) << installed.error();
    EXPECT_TRUE(target_unchanged());
  }
}

TEST_F(UpdaterTest, AnInstallThatThrowsLeavesNoInstallRunning) {
  serve_feed("1.2.0", sign());
  auto u = updater();
  const auto offer = u.check(std::chrono::seconds(10));
  ASSERT_TRUE(offer && *offer);
  // Throwing at Finished aborts the call after the download. The target still holds the old
  // program, and the same offer installs on the next call.
  const auto page_gone = [](const Json& message) {
    if (message["event"] == "Finished") throw std::runtime_error("the page is gone");
  };
  EXPECT_THROW((void)u.download_and_install((*offer)->to_page(), page_gone), std::runtime_error);
  EXPECT_TRUE(target_unchanged());
  const auto installed = u.download_and_install((*offer)->to_page(), [](const Json&) {});
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(read_file(target_), installer_);
}

TEST_F(UpdaterTest, ADeeplyNestedFeedIsAnErrorNotACrash) {
  // 400,000 nested brackets stay under kMaxFeedBytes, so the size limit does not catch them and
  // the parser's depth limit has to.
  const std::string depth(400'000, '[');
  const std::string feed = fmt::format(R"({{"version":"1.2.0","platforms":{{"{}":{{"url":"{}/dl/installer.bin"}}}},"x":{}{}}})",
                                       kPlatform, cloud_.base_url(), depth, std::string(depth.size(), ']'));
  ASSERT_LT(feed.size(), kMaxFeedBytes);
  cloud_.script("GET", "/downloads/pc/latest.json", {{200, feed}});
  auto u = updater();
  const auto offer = u.check(std::chrono::seconds(10));
  ASSERT_FALSE(offer.has_value());
  EXPECT_TRUE(offer.error().starts_with("the update feed is not JSON: recursion limit exceeded")) << offer.error();
}

TEST_F(UpdaterTest, AFeedThatIsNotNewerOffersNothing) {
  // An equal version, an older one, and "v1.1", which equals 1.1.0, all yield no offer, and the
  // installer is never fetched.
  for (const char* version : {"1.1.0", "1.0.9", "v1.1"}) {
    SCOPED_TRACE(version);
    serve_feed(version, sign());
    auto u = updater();
    const auto offer = u.check(std::chrono::seconds(10));
    ASSERT_TRUE(offer.has_value()) << offer.error();
    EXPECT_FALSE(offer->has_value());
  }
  EXPECT_TRUE(cloud_.requests_to("GET", "/dl/installer.bin").empty());
}

TEST_F(UpdaterTest, OnlyTheCurrentOfferIsInstalled) {
  serve_feed("1.2.0", sign());
  auto u = updater();
  // Each check makes a new offer, and only the latest one can be installed.
  const auto first = u.check(std::chrono::seconds(10));
  const auto second = u.check(std::chrono::seconds(10));
  ASSERT_TRUE(first && *first && second && *second);
  // The first offer's page, null, and a page without a rid are all refused before anything is
  // downloaded.
  for (const Json& stale : {(*first)->to_page(), Json(nullptr), Json{{"version", "1.2.0"}}}) {
    const auto installed = u.download_and_install(stale, [](const Json&) {});
    ASSERT_FALSE(installed.has_value());
    EXPECT_NE(installed.error().find("not current"), std::string::npos);
  }
  EXPECT_TRUE(cloud_.requests_to("GET", "/dl/installer.bin").empty());
  EXPECT_TRUE(target_unchanged());
  // A bare rid, on its own, is accepted as the page.
  EXPECT_TRUE(u.download_and_install(Json((*second)->rid), [](const Json&) {}).has_value());
  EXPECT_EQ(read_file(target_), installer_);
}

TEST_F(UpdaterTest, PlainHttpIsRefusedExceptOnThisMachine) {
  // The second looks like this machine but is a name: the client would ask the name service for it.
  for (const char* feed : {"http://updates.example.test/downloads/pc/latest.json", "http://127.0.0.256/latest.json"}) {
    auto remote_feed = updater(feed);
    const auto refused = remote_feed.check(std::chrono::seconds(10));
    ASSERT_FALSE(refused.has_value()) << feed;
    EXPECT_NE(refused.error().find("only https"), std::string::npos) << refused.error();
  }

  // The feed URL is accepted, but it names a plain-http installer, and check refuses the offer
  // before any download.
  serve_feed("1.2.0", sign(), "http://downloads.example.test/installer.bin");
  auto u = updater();
  const auto offer = u.check(std::chrono::seconds(10));
  ASSERT_FALSE(offer.has_value());
  EXPECT_NE(offer.error().find("only https"), std::string::npos) << offer.error();
}

// Versions compare part by part as numbers, so 1.10 is above 1.9. A missing part counts as 0, so
// 1.1 equals 1.1.0, and a leading "v" is allowed. An empty string, an empty part, a suffix or a
// word gives no result.
TEST(UpdaterVersions, ComparesDottedNumbers) {
  const struct {
    const char* candidate;
    const char* running;
    bool newer;
  } cases[] = {
      {"1.10.0", "1.9.3", true}, {"1.1.0", "1.1.0", false}, {"1.1", "1.1.0", false},
      {"1.1.1", "1.1", true},    {"v2.0.0", "1.1.0", true}, {"1.0.9", "1.1.0", false},
  };
  for (const auto& c : cases) {
    const auto result = is_newer(c.candidate, c.running);
    ASSERT_TRUE(result.has_value()) << c.candidate;
    EXPECT_EQ(*result, c.newer) << c.candidate << " vs " << c.running;
  }
  for (const char* bad : {"", "1..2", "1.2-beta", "latest"}) EXPECT_FALSE(is_newer(bad, "1.1.0").has_value()) << bad;
}

}  // namespace
}  // namespace quillfen::updater

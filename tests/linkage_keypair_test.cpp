/*
 * Tests that enabling linkage makes one key pair per device, stores it sealed in the keys file,
 * registers its public key with the cloud on every enable and reports it through linkage_status.
 * The fixture selects the receiver device and scripts every registration to succeed. registered()
 * reads back the public keys those requests carried, and key_file() gives the file the enable
 * writes, so tests can read, replace or corrupt it between calls.
 */
#include "linkage/keypair.h"

#include <thread>

#include <gtest/gtest.h>

#include "encoding.h"
#include "linkage/crypto.h"
#include "support/files.h"
#include "support/linkage_devices.h"

namespace quillfen::linkage {
namespace {

class KeyPair : public ::testing::Test {
 protected:
  KeyPair() {
    devices.as("receiver");
    // Registration is answered 200 unless a test scripts another answer for the same path.
    devices.cloud.script("POST", std::string(kRegisterPubkeyPath), {{.status = 200}});
  }
  std::filesystem::path key_file() const { return devices.base() / "receiver" / "quillfen" / kKeysFileName; }
  std::vector<std::string> registered() const {
    std::vector<std::string> keys;
    for (const auto& request : devices.cloud.requests_to("POST", std::string(kRegisterPubkeyPath))) {
      keys.push_back(cloud::Json::parse(request.body).at("pubkey"));
    }
    return keys;
  }

  testing::TwoDevices devices;
};

TEST_F(KeyPair, EnableMakesOnePairRegistersItAndKeepsIt) {
  EXPECT_EQ(linkage_status(), (cloud::Json{{"enabled", false}}));
  const auto first = linkage_enable(testing::kSampleHardwareId);
  ASSERT_TRUE(first) << first.error();
  const std::string pubkey = (*first)["pubkey_b64"];
  // A 32-byte public key in base64 takes 44 characters and ends in one padding '='.
  EXPECT_EQ(pubkey.size(), 44u);
  EXPECT_EQ(pubkey.back(), '=');
  EXPECT_EQ((*first)["fingerprint"], linkage_pubkey_fingerprint(pubkey));
  EXPECT_EQ(std::string((*first)["fingerprint_long"]).size(), 16u);
  EXPECT_EQ(linkage_status(), *first);

  const auto file = testing::read_file(key_file());
  const auto stored = json::read<StoredKeys>(file);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->x25519_public_b64, pubkey);
  // The hex form of the secret must not appear anywhere in the stored file.
  EXPECT_EQ(file.find(encoding::to_hex(load_linkage_keys()->x25519_secret)), std::string::npos);  // sealed, not clear

  // A second enable returns the same answer without rewriting the file, but it still registers the
  // key again, so the cloud sees it twice.
  EXPECT_EQ(linkage_enable(testing::kSampleHardwareId), *first);
  EXPECT_EQ(testing::read_file(key_file()), file);
  EXPECT_EQ(registered(), (std::vector<std::string>{pubkey, pubkey}));
}

TEST_F(KeyPair, ConcurrentEnablesMakeOnePair) {
  std::vector<std::string> keys(4);
  std::vector<std::thread> threads;
  for (auto& key : keys) {
    // Four threads enable at once and must all end with the same public key, so only one pair is
    // made and kept.
    threads.emplace_back([&key] { key = (*linkage_enable(testing::kSampleHardwareId))["pubkey_b64"]; });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
}

TEST_F(KeyPair, AnUnusableFileIsMovedAsideNotOverwritten) {
  // A file whose secrets are too short for a key pair counts as not enabled. Enabling renames it
  // aside with the unusable- suffix and writes a new pair, so exactly one such copy holds the old
  // text.
  testing::write_file(key_file(), R"({"x25519_secret":"00","ed25519_secret":"00","x25519_public_b64":"","ed25519_public_hex":""})");
  EXPECT_EQ(linkage_status(), (cloud::Json{{"enabled", false}}));
  ASSERT_TRUE(linkage_enable(testing::kSampleHardwareId));
  EXPECT_EQ(linkage_status()["enabled"], true);
  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(key_file().parent_path())) {
    if (entry.path().filename().string().starts_with("linkage_keys.json.unusable-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testing::read_file(aside[0]).substr(0, 18), R"({"x25519_secret":")");
}

TEST_F(KeyPair, RegistrationFailureKeepsThePair) {
  devices.cloud.script("POST", std::string(kRegisterPubkeyPath), {{.status = 503, .body = R"({"detail":"维护中"})"}});
  // The cloud's detail text is reported together with the status, and the pair stays stored and
  // enabled after the failure.
  EXPECT_EQ(linkage_enable(testing::kSampleHardwareId).error(), "维护中（503 Service Unavailable）");
  EXPECT_EQ(linkage_status()["enabled"], true);
}

TEST_F(KeyPair, PublicKeysComeFromTheSecretsNotTheFilesTexts) {
  const auto enabled = linkage_enable(testing::kSampleHardwareId);
  ASSERT_TRUE(enabled);
  auto stored = *json::read<StoredKeys>(testing::read_file(key_file()));
  // Overwrites the stored public key text; status and the loaded keys must still give the key
  // derived from the stored secrets.
  stored.x25519_public_b64 = base64_encode(std::string(32, '\x01'));
  testing::write_file(key_file(), json::write_pretty(stored));
  EXPECT_EQ(linkage_status()["pubkey_b64"], (*enabled)["pubkey_b64"]);
  const auto keys = load_linkage_keys();
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->x25519_public, *x25519_public_from_secret(keys->x25519_secret));
  EXPECT_EQ(keys->ed25519_public, *ed25519_public_from_seed(keys->ed25519_seed));
}

}  // namespace
}  // namespace quillfen::linkage

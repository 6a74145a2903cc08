#pragma once

// Account commands run end to end: a fresh data folder holding this computer's cached hardware id and a
// stored login for it, the cloud address pointed at a stand-in, the clock pinned, and each command run
// through the command handler as the page invokes it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/hardware.h"
#include "json/record.h"
#include "shell/bridge.h"
#include "support/cloud_login.h"
#include "support/files.h"
#include "support/recording_port.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"
#include "ui/commands.h"

namespace quillfen::testing {

class AccountCommandTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNow = 1'800'000'000;

  AccountCommandTest() : host_(cloud.base_url(), [] { return kNow; }) {
    const hardware::HardwareFingerprint cached{.id = kSampleHardwareId, .collected_at = kNow};
    write_file(data.data_folder() / hardware::kCacheFileName, json::write_pretty(cached));
    EXPECT_TRUE(store_login(sample_login(kNow, kNow + 30 * 86400)));
  }

  // The command's value, or its error text.
  std::expected<shell::Json, std::string> invoke(const std::string& command,
                                                 shell::Json args = shell::Json::object()) {
    std::optional<shell::Json> reply;
    shell::Responder responder(command, [&](shell::Json answer) { reply = std::move(answer); });
    ui::invoke_handler(shell::Invocation{command, std::move(args), responder, app_});
    if (!reply) return std::unexpected(std::string("no answer"));
    if (!reply->value("ok", false)) return std::unexpected(reply->value("error", std::string()));
    return (*reply)["value"];
  }

  // The one request sent to `path`, or a failure when there is not exactly one.
  RecordedRequest only_request(std::string_view method, std::string_view path) {
    const auto sent = cloud.requests_to(method, path);
    EXPECT_EQ(sent.size(), 1u) << method << " " << path;
    return sent.empty() ? RecordedRequest{} : sent.back();
  }

  TempDataFolder data;
  StandInCloud cloud;

 private:
  ScopedCloudHost host_;
  shell::AppHandle app_{std::make_shared<RecordingPort>()};
};

}  // namespace quillfen::testing

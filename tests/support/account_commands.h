#pragma once

// A fixture for the account-service commands: a fresh data folder holding this computer's fingerprint and
// an SMS login, the cloud address pointed at a stand-in, the clock pinned, and commands invoked through
// the registered command set exactly as the bridge invokes them.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/hardware.h"
#include "support/cloud_login.h"
#include "support/log_capture.h"
#include "support/recording_port.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"
#include "ui/commands.h"

namespace quillfen::testing {

// The one answer of an invocation; a second one is recorded so that a test can see it.
class CommandAnswer {
 public:
  shell::Responder responder(std::string command) {
    return shell::Responder(std::move(command), [this](shell::Json reply) {
      const std::scoped_lock guard(lock_);
      replies_.push_back(std::move(reply));
      arrived_.notify_all();
    });
  }

  bool answered() const {
    const std::scoped_lock guard(lock_);
    return !replies_.empty();
  }

  // The first answer, or null after waiting `patience` for one.
  shell::Json wait(std::chrono::milliseconds patience = std::chrono::seconds(40)) {
    std::unique_lock guard(lock_);
    arrived_.wait_for(guard, patience, [&] { return !replies_.empty(); });
    return replies_.empty() ? shell::Json() : replies_.front();
  }

  std::size_t count() const {
    const std::scoped_lock guard(lock_);
    return replies_.size();
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<shell::Json> replies_;
};

class AccountCommandTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNow = 1'800'000'000;
  static constexpr std::int64_t kDay = 86400;

  AccountCommandTest() : host_(cloud.base_url(), [] { return kNow; }) {
    hardware::cache_fingerprint(hardware::HardwareFingerprint{.id = kSampleHardwareId});
    EXPECT_TRUE(store_login(sample_login(kNow, kNow + 30 * kDay)));
  }

  // Invokes `command` as the bridge does and gives its one answer: {"ok":true,"value":…} or
  // {"ok":false,"error":…}.
  shell::Json invoke(const std::string& command, shell::Json args = shell::Json::object()) {
    CommandAnswer answer;
    const bool handled = ui::registered_commands().invoke(
        shell::Invocation{command, std::move(args), answer.responder(command), app});
    EXPECT_TRUE(handled) << command << " is not registered";
    auto reply = answer.wait();
    EXPECT_EQ(answer.count(), 1u) << command;
    return reply;
  }

  // The command's value; a failure is reported with its text.
  shell::Json value_of(const std::string& command, shell::Json args = shell::Json::object()) {
    const auto reply = invoke(command, std::move(args));
    EXPECT_TRUE(reply.value("ok", false)) << command << ": " << reply.dump();
    return reply.contains("value") ? reply["value"] : shell::Json("(no value)");
  }

  // The command's value, or its error text.
  std::expected<shell::Json, std::string> result_of(const std::string& command,
                                                    shell::Json args = shell::Json::object()) {
    auto reply = invoke(command, std::move(args));
    if (!reply.value("ok", false)) return std::unexpected(reply.value("error", std::string("(no error)")));
    return reply.contains("value") ? reply["value"] : shell::Json();
  }

  // The one request sent to `path`, or a failure when there is not exactly one.
  RecordedRequest only_request(std::string_view method, std::string_view path) {
    const auto sent = cloud.requests_to(method, path);
    EXPECT_EQ(sent.size(), 1u) << method << " " << path;
    return sent.empty() ? RecordedRequest{} : sent.back();
  }

  // The command's error text, or "(answered)" when it succeeded.
  std::string error_of(const std::string& command, shell::Json args = shell::Json::object()) {
    const auto reply = invoke(command, std::move(args));
    return reply.value("ok", false) ? std::string("(answered)") : reply.value("error", std::string("(no error)"));
  }

  TempDataFolder data;
  StandInCloud cloud;
  LogCapture log;
  std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>();
  shell::AppHandle app{port};

 private:
  ScopedCloudHost host_;
};

}  // namespace quillfen::testing

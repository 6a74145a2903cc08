#pragma once

// A fixture whose process runner answers every child with `output` and `exit_code` (no `output`: the
// program cannot be started) and records what it was asked to start.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quillfen::testing {

class OneAnswerRunner : public ::testing::Test {
 protected:
  OneAnswerRunner() {
    platform::Host fake = platform::host();
    fake.run = [this](const platform::RunRequest& request)
        -> std::expected<platform::RunOutcome, platform::RunFailure> {
      requests.push_back(request);
      if (!output) {
        return std::unexpected(platform::RunFailure{.stopped_at_limit = false, .text = "No such file or directory"});
      }
      return platform::RunOutcome{
          .exit_code = exit_code, .standard_output = *output, .standard_error = {}, .output_truncated = false};
    };
    scoped_.emplace(std::move(fake));
  }

  std::optional<std::string> output;
  int exit_code = 0;
  std::vector<platform::RunRequest> requests;

 private:
  std::optional<platform::ScopedHost> scoped_;
};

}  // namespace quillfen::testing

#pragma once

// Puts a logger that keeps its lines in memory in place of the process logger for a test's duration.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log.h"

namespace quillfen::testing {

class LogCapture {
 public:
  explicit LogCapture(std::optional<std::string_view> filter = "trace")
      : logger_(log::parse_filter(filter).filter, false,
                [this](std::string_view line) {
                  const std::scoped_lock guard(lock_);
                  lines_.emplace_back(line);
                }),
        previous_(log::replace(&logger_)) {}

  ~LogCapture() { log::replace(previous_); }

  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    const std::scoped_lock guard(lock_);
    return lines_;
  }

  // Whether some line contains `text`.
  bool contains(std::string_view text) const {
    for (const auto& line : lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
  log::Logger logger_;
  log::Logger* previous_;
};

}  // namespace quillfen::testing

#pragma once

// Waiting on what the code does, from a test's own thread.

#include <chrono>
#include <functional>
#include <thread>

namespace quillfen::testing {

// How long a test waits at most for what it waits on: far longer than that takes, however busy the machine.
inline constexpr std::chrono::seconds kWaitCeiling{60};

// Waits until `holds` is true, asking again `every` so often; false when it still is not after `ceiling`.
inline bool comes_true(const std::function<bool()>& holds, std::chrono::milliseconds ceiling = kWaitCeiling,
                       std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto give_up = std::chrono::steady_clock::now() + ceiling;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace quillfen::testing

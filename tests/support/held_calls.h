#pragma once

// Calls made while the stand-in cloud holds its answers. Each call runs on a thread of its own; leaving the
// scope releases the held answers first and then waits for every call, so a call stuck behind them cannot
// hang the test.

#include <chrono>
#include <functional>
#include <future>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/stand_in_cloud.h"

namespace quillfen::testing {

class HeldCalls {
 public:
  explicit HeldCalls(StandInCloud& cloud) : cloud_(cloud) {}
  ~HeldCalls() {
    cloud_.release_held();
    for (const auto& wait : waits_) wait();
  }
  HeldCalls(const HeldCalls&) = delete;
  HeldCalls& operator=(const HeldCalls&) = delete;

  template <class Call>
  std::shared_future<std::invoke_result_t<Call>> start(Call call) {
    auto future = std::async(std::launch::async, std::move(call)).share();
    waits_.push_back([future] { future.wait(); });
    return future;
  }

  // How long a wait here lasts at most: far longer than any of them takes, however busy the machine.
  static constexpr std::chrono::seconds kCeiling{60};

  // Whether `call` comes back while the answers are still held: one that waited for them never would. One that
  // does not is left to finish after the release.
  template <class Call>
  bool answers_while_held(Call call) {
    return start(std::move(call)).wait_for(kCeiling) == std::future_status::ready;
  }

  // Waits until the stand-in has received `count` requests on the route; false after kCeiling.
  bool arrived(std::string_view method, std::string_view path, std::size_t count) const {
    const auto give_up = std::chrono::steady_clock::now() + kCeiling;
    while (cloud_.requests_to(method, path).size() < count) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  StandInCloud& cloud_;
  std::vector<std::function<void()>> waits_;
};

}  // namespace quillfen::testing

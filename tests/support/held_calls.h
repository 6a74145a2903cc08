#pragma once

// Calls made while the stand-in cloud holds its answers. Each call runs on a thread of its own; leaving the
// scope releases the held answers first and then waits for every call, so a call stuck behind them cannot
// hang the test.

#include <functional>
#include <future>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/comes_true.h"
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

  // Whether `call` comes back while the answers are still held: one that waited for them never would. One that
  // does not is left to finish after the release.
  template <class Call>
  bool answers_while_held(Call call) {
    return start(std::move(call)).wait_for(kWaitCeiling) == std::future_status::ready;
  }

  // Waits until the stand-in has received `count` requests on the route; false after kWaitCeiling.
  bool arrived(std::string_view method, std::string_view path, std::size_t count) const {
    return comes_true([&] { return cloud_.requests_to(method, path).size() >= count; });
  }

 private:
  StandInCloud& cloud_;
  std::vector<std::function<void()>> waits_;
};

}  // namespace quillfen::testing

#pragma once

// Calls made while the stand-in cloud holds its answers. Each call runs on a thread of its own; leaving the
// scope releases the held answers first and then waits for every call, so a call stuck behind them cannot
// hang the test.

#include <chrono>
#include <functional>
#include <future>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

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

  // Starts a call that waits on a held answer.
  template <class Call>
  std::shared_future<std::invoke_result_t<Call>> start(Call call) {
    auto future = launch(std::move(call));
    held_.push_back([future] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return future;
  }

  // Whether `call` comes back while the answers are still held, with every call `start`ed still unanswered
  // then: one that waited for them never would. One that does not is left to finish after the release.
  template <class Call>
  ::testing::AssertionResult answers_while_held(Call call) {
    if (launch(std::move(call)).wait_for(kWaitCeiling) != std::future_status::ready) {
      return ::testing::AssertionFailure() << "did not answer within " << kWaitCeiling.count() << " s";
    }
    for (std::size_t i = 0; i < held_.size(); ++i) {
      if (held_[i]()) {
        return ::testing::AssertionFailure() << "held call " << i + 1 << " of " << held_.size()
                                             << " had already been answered when it did";
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Waits until the stand-in has received `count` requests on the route; false after kWaitCeiling.
  bool arrived(std::string_view method, std::string_view path, std::size_t count) const {
    return comes_true([&] { return cloud_.requests_to(method, path).size() >= count; });
  }

 private:
  template <class Call>
  std::shared_future<std::invoke_result_t<Call>> launch(Call call) {
    auto future = std::async(std::launch::async, std::move(call)).share();
    waits_.push_back([future] { future.wait(); });
    return future;
  }

  StandInCloud& cloud_;
  std::vector<std::function<void()>> waits_;
  std::vector<std::function<bool()>> held_;  // whether each started call has been answered
};

}  // namespace quillfen::testing

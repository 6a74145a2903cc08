#pragma once

// Hit reports and reputation look-ups run on threads of their own. While this lives, each runs on a thread
// the test can wait for (and does, at the latest when this ends), so none outlives the test's stand-ins.

#include <functional>
#include <thread>
#include <vector>

#include "reputation.h"

namespace quillfen::testing {

class JoinedBackground {
 public:
  JoinedBackground()
      : previous_(reputation::replace_background_starter(
            [this](std::function<void()> work) { threads_.emplace_back(std::move(work)); })) {}
  ~JoinedBackground() {
    join();
    reputation::replace_background_starter(std::move(previous_));
  }
  JoinedBackground(const JoinedBackground&) = delete;
  JoinedBackground& operator=(const JoinedBackground&) = delete;

  // Waits for every thread started so far; answers how many were started in all.
  std::size_t join() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    return threads_.size();
  }

 private:
  std::vector<std::thread> threads_;
  reputation::BackgroundStarter previous_;
};

}  // namespace quillfen::testing

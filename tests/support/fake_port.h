#pragma once

// The window system as the bridge sees it, with the test thread playing the main thread: it runs posted work
// when the test asks. Like the page's bridge script, the document takes only what was sent to its own name,
// and the page can hold what it is handed until the test lets it take it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/bridge.h"

namespace quillfen::testing {

inline constexpr const char* kAppPage = "quillfen://localhost/index.html";
// The name the page's bridge script gave the document the window shows.
inline constexpr const char* kFirstDocument = "first";
// How long a wait on the main thread's work may take before the test gives up: far above the usual case,
// since a wait that is met returns at once, so that a busy machine does not change the verdict.
inline constexpr std::chrono::seconds kRunCeiling{60};

class FakePort final : public shell::ShellPort {
 public:
  void post_to_main(std::function<void()> work) override {
    const std::scoped_lock guard(lock_);
    queue_.push_back(std::move(work));
    posted_.notify_all();
  }
  // Like the page's bridge script, the document takes only what was sent to its own name.
  void push_to_page(const std::string& message, const std::string& to, std::function<void(bool taken)> taken) override {
    if (to != document) return taken(false);
    page.push_back(shell::Json::parse(message));
    if (page_takes) return taken(true);
    untaken.push_back(std::move(taken));
  }
  // Main thread: the page takes every message it was handed and has not taken yet.
  void take_all() {
    auto held = std::move(untaken);
    untaken.clear();
    for (auto& taken : held) taken(true);
  }
  void reply_to_page(const std::string& reply, const std::string& to, std::function<void(bool taken)> taken) override {
    if (to != document) return taken(false);
    answers.push_back(shell::Json::parse(reply));
    taken(true);
  }
  std::string page_uri() override { return uri; }
  // Like the window system's, the exit is carried out on the main thread, after what was posted before it.
  void exit(int code) override {
    post_to_main([this, code] { exit_code = code; });
  }
  std::expected<void, std::string> restart() override {
    return std::unexpected(std::string("restart is not possible here"));
  }
  std::string shell_version() override { return "TestShell 2.0.1"; }
  void show_main_window() override { ++windows_shown; }
  int windows_shown = 0;

  // Runs posted work until `done` holds; false when that takes longer than `limit`. `done` is asked after each
  // piece of work and, since another thread may change what it asks about without posting anything, every
  // few milliseconds while no work comes.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kRunCeiling) {
    constexpr std::chrono::milliseconds kAskAgain{5};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      std::function<void()> work;
      {
        std::unique_lock guard(lock_);
        if (!posted_.wait_until(guard, std::min(deadline, now + kAskAgain), [&] { return !queue_.empty(); })) continue;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
    return true;
  }

  // Runs posted work until none is left, what that work posts in turn included.
  void run_posted() {
    for (;;) {
      std::function<void()> work;
      {
        const std::scoped_lock guard(lock_);
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

  std::string uri = kAppPage;
  std::string document = kFirstDocument;  // the document the window shows
  std::vector<shell::Json> page;  // messages pushed to the page, in order
  std::vector<shell::Json> answers;  // answers the page was given, in order
  bool page_takes = true;  // false: messages handed to the page wait in `untaken` until take_all
  std::vector<std::function<void(bool)>> untaken;
  std::optional<int> exit_code;

 private:
  std::mutex lock_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace quillfen::testing

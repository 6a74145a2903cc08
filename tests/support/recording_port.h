#pragma once

// The window as workers and commands see it, without a window: posted work runs at once on the calling
// thread, messages pushed to the page are kept and taken at once, the shell's own operations are recorded.

#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge.h"

namespace quillfen::testing {

class RecordingPort final : public shell::ShellPort {
 public:
  void post_to_main(std::function<void()> work) override { work(); }
  void push_to_page(const std::string& message, const std::string&, std::function<void(bool taken)> taken) override {
    {
      const std::scoped_lock guard(lock);
      pushed.push_back(shell::Json::parse(message));
    }
    taken(true);
  }
  void reply_to_page(const std::string& reply, const std::string&, std::function<void(bool taken)> taken) override {
    std::function<void(const std::string&)> handed;
    {
      const std::scoped_lock guard(lock);
      handed = on_reply;
    }
    if (handed) handed(reply);
    taken(true);
  }
  std::string page_uri() override {
    const std::scoped_lock guard(lock);
    return uri;
  }
  void exit(int) override {}
  std::expected<void, std::string> restart() override { return std::unexpected(std::string("no restart here")); }
  std::string shell_version() override { return "test"; }
  void show_main_window() override { ++windows_shown; }

  // The payloads of the named event, in the order pushed.
  std::vector<shell::Json> events(std::string_view event) {
    const std::scoped_lock guard(lock);
    std::vector<shell::Json> found;
    for (const auto& message : pushed) {
      if (message["payload"].is_object() && message["payload"].value("event", "") == event) {
        found.push_back(message["payload"]["payload"]);
      }
    }
    return found;
  }

  std::mutex lock;
  std::string uri = "quillfen://localhost/index.html";  // the page the window shows
  std::vector<shell::Json> pushed;
  std::function<void(const std::string&)> on_reply;  // told of each answer to an invocation, when set
  int windows_shown = 0;
};

}  // namespace quillfen::testing

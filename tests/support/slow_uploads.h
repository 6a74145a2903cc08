#pragma once

// A stand-in for the service behind a slow line, for uploads: an HTTP server on 127.0.0.1 that reads every
// POST body at a set pace (or stops reading after a set number of bytes) and then answers 200.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>

namespace quillfen::testing {

class SlowUploads {
 public:
  // Reads `bytes_per_second`; with `stall_after`, reads nothing more once that many bytes of a body came in.
  explicit SlowUploads(std::size_t bytes_per_second, std::optional<std::size_t> stall_after = std::nullopt)
      : bytes_per_second_(bytes_per_second), stall_after_(stall_after) {
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& response, const httplib::ContentReader& read) {
      const auto start = std::chrono::steady_clock::now();
      std::size_t taken = 0;
      const bool whole = read([&](const char*, std::size_t length) {
        taken += length;
        if (stall_after_ && taken >= *stall_after_) {
          wait_until(std::chrono::steady_clock::time_point::max());
          return false;
        }
        const auto due = start + std::chrono::microseconds(taken * 1'000'000 / bytes_per_second_);
        return wait_until(due);
      });
      {
        const std::scoped_lock guard(lock_);
        received_ = taken;
      }
      response.status = whole ? 200 : 400;
      response.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the slow stand-in cannot listen on 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~SlowUploads() {
    {
      const std::scoped_lock guard(lock_);
      stopping_ = true;
    }
    stopping_signal_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  SlowUploads(const SlowUploads&) = delete;
  SlowUploads& operator=(const SlowUploads&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The bytes of the last body read, as far as it was read.
  std::size_t received() const {
    const std::scoped_lock guard(lock_);
    return received_;
  }

 private:
  // False when the server is stopping.
  bool wait_until(std::chrono::steady_clock::time_point due) {
    std::unique_lock guard(lock_);
    if (due == std::chrono::steady_clock::time_point::max()) {
      stopping_signal_.wait(guard, [this] { return stopping_; });
      return false;
    }
    return !stopping_signal_.wait_until(guard, due, [this] { return stopping_; });
  }

  std::size_t bytes_per_second_;
  std::optional<std::size_t> stall_after_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex lock_;
  std::condition_variable stopping_signal_;
  bool stopping_ = false;
  std::size_t received_ = 0;
};

}  // namespace quillfen::testing

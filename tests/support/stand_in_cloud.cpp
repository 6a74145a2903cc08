/*
 * Runs a local HTTP server that records every request and answers it from a served file, a
 * scripted route or a default 404. One handler serves all six methods: under the lock it records
 * the request and chooses the answer, then outside the lock it may wait for a release, sleep the
 * delay, and write either a plain body or a chunked stream. Held answers and until-released pieces
 * share one condition variable with shutdown: `release_held` sets a flag and bumps a counter, and
 * the destructor sets `stopping_` so every wait ends before the server thread is joined.
 */
#include "support/stand_in_cloud.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <httplib.h>

namespace quillfen::testing {

// Names match without regard to letter case; the first match in the multimap wins, and an absent
// header gives an empty string.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return value;
    }
  }
  return {};
}

namespace {

ScriptedAnswer file_answer(const std::string& content, const std::string& range) {
  const std::string_view prefix = "bytes=";
  if (!range.starts_with(prefix) || !range.ends_with('-')) {
    return {.status = 200, .body = content, .content_type = "application/octet-stream"};
  }
  const std::size_t start = std::stoull(range.substr(prefix.size(), range.size() - prefix.size() - 1));
  const std::string total = std::to_string(content.size());
  if (start >= content.size()) {
    return {.status = 416, .body = "", .headers = {{"Content-Range", "bytes */" + total}}};
  }
  return {.status = 206,
          .body = content.substr(start),
          .content_type = "application/octet-stream",
          .headers = {{"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(content.size() - 1) +
                                            "/" + total}}};
}

}  // namespace

StandInCloud::StandInCloud(std::size_t threads) : server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Route handlers (not a pre-routing hook) so that the request body has been read.
  const auto answer_request = [this](const httplib::Request& request, httplib::Response& response) {
    // What a request gets when it matches neither a served file nor a scripted route.
    ScriptedAnswer answer{404, R"({"detail":"no scripted answer"})", "application/json", {}, {}};
    {
      const std::scoped_lock guard(lock_);
      requests_.push_back({request.method, request.target, request.path,
                           {request.headers.begin(), request.headers.end()}, request.body});
      // Files win over routes only for GET; any other method on a served path falls through to the
      // routes.
      if (auto file = files_.find(request.path); request.method == "GET" && file != files_.end()) {
        answer = file_answer(file->second, request.get_header_value("Range"));
      } else if (auto route = routes_.find(request.method + " " + request.path); route != routes_.end()) {
        auto& [answers, next] = route->second;
        // Clamping to the last index makes the last answer repeat: with answers {A, B}, requests
        // get A, B, B, B while `next` keeps counting. `script` refuses an empty list, so size() -
        // 1 cannot wrap.
        answer = answers[std::min(next, answers.size() - 1)];
        ++next;
      }
    }
    // The lock is dropped while recording so that other requests are served while this one is
    // held.
    if (answer.held) {
      std::unique_lock guard(lock_);
      const std::uint64_t since = releases_;
      stopping_signal_.wait(guard, [&] { return let_go(since); });
    }
    // The delay runs after any hold, so a held answer still waits out its delay once released.
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    // The server would cut a whole body to a requested range on its own; a stream goes out as written.
    if (answer.stream.empty() && !request.has_header("Range")) {
      response.set_content(answer.body, answer.content_type.c_str());
      return;
    }
    // With a Range header and no stream, the body goes out as one chunked piece so the server
    // sends it whole instead of cutting it to the range.
    if (answer.stream.empty()) answer.stream.push_back({.bytes = answer.body});
    response.set_chunked_content_provider(
        answer.content_type,
        [this, pieces = std::move(answer.stream), endless = answer.endless](std::size_t, httplib::DataSink& sink) {
          // With `endless` the whole list repeats; the provider then ends only when a write fails
          // or a wait reports stopping.
          do {
            for (const auto& piece : pieces) {
              if (piece.until_released) {
                // The count is read as the piece starts. If a release is already in force the
                // first wait reports Released at once and the piece is never written; otherwise it
                // is written after each full pause until a release arrives.
                std::uint64_t since = 0;
                {
                  const std::scoped_lock guard(lock_);
                  since = releases_;
                }
                for (;;) {
                  const Waited waited = wait_unless_released(piece.pause, since);
                  if (waited == Waited::Stopping) return false;
                  if (waited == Waited::Released) break;
                  if (!piece.bytes.empty() && !sink.write(piece.bytes.data(), piece.bytes.size())) return false;
                }
                // Skips the plain pause and write below, which are for pieces without
                // `until_released`.
                continue;
              }
              // Returning false ends the response early.
              if (!pause(piece.pause)) return false;
              if (!piece.bytes.empty() && !sink.write(piece.bytes.data(), piece.bytes.size())) return false;
            }
          } while (endless);
          sink.done();
          return true;
        });
  };
  server_->Get(".*", answer_request);
  server_->Post(".*", answer_request);
  server_->Put(".*", answer_request);
  server_->Patch(".*", answer_request);
  server_->Delete(".*", answer_request);
  server_->Options(".*", answer_request);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the stand-in cloud cannot listen on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the loop runs would be lost and the destructor would wait for ever.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Waits are woken before the server is stopped so that handlers blocked in held answers or pauses
// return and the worker threads can finish.
StandInCloud::~StandInCloud() {
  {
    const std::scoped_lock guard(lock_);
    stopping_ = true;
  }
  stopping_signal_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

bool StandInCloud::pause(std::chrono::milliseconds duration) {
  std::unique_lock guard(lock_);
  return !stopping_signal_.wait_for(guard, duration, [this] { return stopping_; });
}

// Stopping is checked before release, so shutdown is reported even when a release also happened.
StandInCloud::Waited StandInCloud::wait_unless_released(std::chrono::milliseconds duration, std::uint64_t since) {
  std::unique_lock guard(lock_);
  stopping_signal_.wait_for(guard, duration, [&] { return let_go(since); });
  if (stopping_) return Waited::Stopping;
  return let_go(since) ? Waited::Released : Waited::Elapsed;
}

// The flag lets later waits go at once; the counter lets waits begun before this release go even
// after `hold_again` clears the flag.
void StandInCloud::release_held() {
  {
    const std::scoped_lock guard(lock_);
    held_released_ = true;
    ++releases_;
  }
  stopping_signal_.notify_all();
}

void StandInCloud::hold_again() {
  const std::scoped_lock guard(lock_);
  held_released_ = false;
}

std::string StandInCloud::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Replaces any earlier script for the route and starts again from its first answer.
void StandInCloud::script(std::string method, std::string path, std::vector<ScriptedAnswer> answers) {
  if (answers.empty()) throw std::invalid_argument("a scripted route needs at least one answer");
  const std::scoped_lock guard(lock_);
  routes_[method + " " + path] = Route{std::move(answers), 0};
}

void StandInCloud::serve_file(std::string path, std::string content) {
  const std::scoped_lock guard(lock_);
  files_[std::move(path)] = std::move(content);
}

std::vector<RecordedRequest> StandInCloud::requests() const {
  const std::scoped_lock guard(lock_);
  return requests_;
}

// Filters a copy taken under the lock; the path compared is the decoded one, without the query.
std::vector<RecordedRequest> StandInCloud::requests_to(std::string_view method, std::string_view path) const {
  std::vector<RecordedRequest> matching;
  for (auto& request : requests()) {
    if (request.method == method && request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

}  // namespace quillfen::testing

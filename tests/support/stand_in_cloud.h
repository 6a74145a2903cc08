#pragma once

// A stand-in for the cloud service: an HTTP server on 127.0.0.1 with an ephemeral port whose answers
// each test scripts and whose received requests each test inspects.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace quillfen::testing {

// One piece of a streamed body, written after its pause.
struct StreamPiece {
  std::chrono::milliseconds pause{0};
  std::string bytes;
  // The piece is written again and again, each time after its pause, until the test calls `release_held`;
  // the release cuts the pause short and the stream goes on with the next piece.
  bool until_released = false;
};

struct ScriptedAnswer {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  // When given, the body is these pieces instead, sent as a chunked stream as they come due.
  std::vector<StreamPiece> stream;
  // The stream's pieces are sent again and again, until the client goes away or the server stops.
  bool endless = false;
  std::vector<std::pair<std::string, std::string>> headers;  // extra answer headers
  // The answer waits until the test calls `release_held` (or the server stops), however long that takes.
  bool held = false;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query, still percent-encoded
  std::string path;    // decoded by the server
  std::multimap<std::string, std::string> headers;
  std::string body;

  std::string header(std::string_view name) const;
};

class StandInCloud {
 public:
  // Room for many answers held open at once (streams, silences) beside the quick ones.
  static constexpr std::size_t kThreads = 48;

  // `threads`: how many requests it answers at once, held answers and open streams included.
  explicit StandInCloud(std::size_t threads = kThreads);
  ~StandInCloud();
  StandInCloud(const StandInCloud&) = delete;
  StandInCloud& operator=(const StandInCloud&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Answers `method` on `path` (decoded, without the query) with `answers` in turn; the last repeats.
  // A request nobody scripted gets 404 with a JSON `detail`.
  void script(std::string method, std::string path, std::vector<ScriptedAnswer> answers);
  // Serves `content` to GET on `path` as a file server would: a request with "Range: bytes=N-" gets 206
  // with the rest from N and its Content-Range, or 416 when N is at or past the end; any other gets 200.
  void serve_file(std::string path, std::string content);

  // Lets every held answer and piece go, those waiting now and, until `hold_again`, any later one.
  void release_held();
  // Holds answers and pieces again from now on; what an earlier release let go stays let go. For a stand-in
  // that one test after another shares.
  void hold_again();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::vector<ScriptedAnswer> answers;
    std::size_t next = 0;
  };

  // Waits out a stream's pause; false when the server is stopping.
  bool pause(std::chrono::milliseconds duration);
  enum class Waited { Elapsed, Released, Stopping };
  // Waits out `duration`, unless a release comes after `since` (the count of releases when the wait began)
  // or is in force.
  Waited wait_unless_released(std::chrono::milliseconds duration, std::uint64_t since);
  // Whether what began waiting at `since` may go. The caller holds the lock.
  bool let_go(std::uint64_t since) const { return stopping_ || held_released_ || releases_ != since; }

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex lock_;
  std::map<std::string, Route> routes_;  // "METHOD path"
  std::map<std::string, std::string> files_;  // path → content
  std::vector<RecordedRequest> requests_;
  std::condition_variable stopping_signal_;
  bool stopping_ = false;
  bool held_released_ = false;
  std::uint64_t releases_ = 0;
};

}  // namespace quillfen::testing

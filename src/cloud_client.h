#pragma once

// The HTTP side of every request to the cloud service: a blocking client built anew for each request,
// the API base address, the status text, the service's error text and the decoding of an answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillfen::cloud {

using Json = nlohmann::ordered_json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::seconds kRequestTimeout{15};
// A request that moves a large body (a transfer's chunk) fails when nothing moves for this long, connecting
// included, in place of the ordinary limit on the whole exchange.
inline constexpr std::chrono::seconds kStallLimit{15};
// The slowest line such a request allows for in its bound on the whole exchange: 64 KiB/s (512 kbit/s).
inline constexpr std::size_t kSlowestLineBytesPerSecond = 64 * 1024;
// The most of an answer's body a request keeps; a larger answer is refused, never buffered whole.
inline constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;
inline constexpr const char* kApiBaseVariable = "HOME_API_BASE";
// What a caller reports when a 2xx answer cannot be read into the record it expects.
inline constexpr std::string_view kDecodeError = "error decoding response body";

struct Request {
  std::string method = "GET";
  std::string url;
  Pairs headers;
  std::optional<std::string> body;
  std::optional<std::string> bearer;  // sent as "Authorization: Bearer …"; never logged or shown
};

struct Response {
  long status = 0;
  Pairs headers;  // names as received
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

// A streamed exchange's answer: the status and headers, and the body only when the status is not 2xx
// (a 2xx body went to the reader as it arrived). `read_error` says why a 2xx body broke off.
struct StreamedResponse {
  Response head;
  std::optional<std::string> read_error;
};

// A blocking client: every send uses a fresh connection and one time limit for the whole exchange.
struct HttpClient {
  std::chrono::milliseconds timeout = kRequestTimeout;
  std::size_t max_answer_bytes = kMaxAnswerBytes;
  // When set, `send` also fails once nothing has moved either way for this long, and connecting may take
  // no longer; `timeout` then bounds the whole exchange however much moves.
  std::optional<std::chrono::milliseconds> stall_limit;

  // The answer, whatever its status, or the client's own text for a transport failure.
  std::expected<Response, std::string> send(const Request& request) const;

  // Hands a 2xx answer's body to `on_body` piece by piece as it arrives, read through a buffer of
  // `buffer_bytes`; `on_body` answering false closes the answer, which is no failure. Here the time limit
  // bounds every wait for data (the connection, the status, the next bytes), never the whole answer, so a
  // live answer runs as long as it keeps sending. An answer of another status is read whole, within
  // `max_answer_bytes`. The error is the client's own text for a failure before the answer arrived.
  // `on_head`, when given, sees a 2xx answer's status and headers before its first body bytes (an empty
  // body never calls it); answering false closes the answer like `on_body` does.
  std::expected<StreamedResponse, std::string> send_streamed(
      const Request& request, std::size_t buffer_bytes, const std::function<bool(std::string_view)>& on_body,
      const std::function<bool(const Response&)>& on_head = {}) const;
};

// A new client with `limits` (the 15-second limit unless told otherwise), or the library's error text.
std::expected<HttpClient, std::string> http_client(HttpClient limits = {});

// The limits of a request that moves up to `bytes` of body one way on a line that may be slow: it fails when
// nothing moves for `stall_limit` and lasts at most the ordinary limit plus `bytes` at the slowest line.
HttpClient transfer_limits(std::size_t bytes, std::chrono::milliseconds stall_limit = kStallLimit);

// HOME_API_BASE when it names an https address, or an http address on this machine; otherwise the
// built-in address. Read anew at every call; the value is used as given (no trimming).
std::string api_base();
// Whether `base` may serve as the API base: https to any host, or http to this machine only, and never
// with user information, a query or a fragment. The error says why not.
std::expected<void, std::string> check_api_base(std::string_view base);
// Logs, once at start-up, that HOME_API_BASE is set to an address that is refused.
void report_refused_api_base();

// "404 Not Found"; a code without a reason phrase gives "599 <unknown status code>".
std::string status_text(long status);

// The text for an answer that is not 2xx: "{detail}（{status}）" when the body is JSON with a `detail`,
// otherwise "服务端错误 {status}".
std::string server_error_text(const Response& response);

// A status from 200 to 299.
bool is_success(long status);

// The answer when it is a 2xx one; otherwise the service's error text (a failed request passes through).
std::expected<Response, std::string> successful(std::expected<Response, std::string> answer);

// Adds the bearer when a token is given.
Request with_optional_bearer(Request request, const std::optional<std::string>& token);

// The body of a 2xx answer as one JSON value; otherwise the service's error text;
// an unreadable body gives "{label}响应解析失败: {error}".
std::expected<Json, std::string> response_json(const Response& response, std::string_view label);

// Query pairs as application/x-www-form-urlencoded text, "?a=1&b=2"; nothing for no pairs.
std::string form_query(const Pairs& pairs);
// One value percent-encoded so that it stays one path segment or one query value.
std::string percent_encode(std::string_view value);

}  // namespace quillfen::cloud

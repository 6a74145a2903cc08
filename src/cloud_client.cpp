#include "cloud_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "json/record.h"
#include "log.h"
#include "platform/platform.h"
#include "settings.h"

namespace quillfen::cloud {

namespace {

constexpr std::string_view kTarget = "quillfen_client::cloud_client";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

void initialise_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Adds a piece of an answer's body, or answers false when the body would pass `limit`. A string left to
// grow itself doubles its room, to nearly twice the limit, and holds the old room beside the new one while
// it copies: many big answers at once would take far more than the limit each. Here the room doubles only
// up to half the limit and then goes straight to the limit, so it never passes the limit and the bytes
// written to both rooms during that one copy come to the limit at most.
bool append_within(std::string& body, std::string_view piece, std::size_t limit) {
  if (piece.size() > limit - body.size()) return false;
  const std::size_t needed = body.size() + piece.size();
  if (needed > body.capacity()) {
    const std::size_t doubled = std::max(needed, 2 * body.capacity());
    body.reserve(doubled > limit / 2 ? limit : doubled);
  }
  body.append(piece);
  return true;
}

struct BodySink {
  std::string* body;
  std::size_t limit;
  bool overflowed = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* target) {
  auto& sink = *static_cast<BodySink*>(target);
  if (!append_within(*sink.body, std::string_view(data, size * count), sink.limit)) {
    sink.overflowed = true;
    return 0;  // ends the transfer
  }
  return size * count;
}

size_t collect_header(char* data, size_t size, size_t count, void* target) {
  std::string_view line(data, size * count);
  auto& headers = *static_cast<Pairs*>(target);
  // A new status line (after a redirect or an interim 100) starts a new set of headers.
  if (line.starts_with("HTTP/")) headers.clear();
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

constexpr std::string_view kUserInformationRefused = "an address with user information";

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// One part of a parsed address, or none when the address has no such part.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

// Judged on the host as the client parses it, which writes every numeric form of an address in one
// way ("2130706433" and "127.1" become "127.0.0.1", "[0:0:0:0:0:0:0:1]" becomes "[::1]"), so that no
// spelling can name one host to this check and another to the connection. Digits it leaves as they
// were ("127.0.0.256", "127.08.0.1") are a name, which the connection would ask the name service for.
bool is_loopback_host(std::string_view host) {
  if (equals_ignoring_case(host, "localhost") || host == "[::1]") return true;
  const std::string text(host);
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1 && ntohl(address.s_addr) >> 24 == 127;
}

}  // namespace

std::expected<void, std::string> check_api_base(std::string_view base) {
  const std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return std::unexpected(std::string("out of memory"));
  const std::string text(base);
  if (const auto parsed = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0); parsed != CURLUE_OK) {
    return std::unexpected(fmt::format("not an address ({})", curl_url_strerror(parsed)));
  }
  if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD) ||
      url_part(url.get(), CURLUPART_OPTIONS)) {
    return std::unexpected(std::string(kUserInformationRefused));
  }
  if (url_part(url.get(), CURLUPART_QUERY) || url_part(url.get(), CURLUPART_FRAGMENT)) {
    return std::unexpected(std::string("an address with a query or fragment"));
  }
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME).value_or("");
  const auto host = url_part(url.get(), CURLUPART_HOST).value_or("");
  if (host.empty()) return std::unexpected(std::string("an address without a host"));
  if (scheme == "https") return {};
  // A token must never travel in the clear: plain http only to this machine.
  if (scheme == "http" && is_loopback_host(host)) return {};
  return std::unexpected(std::string("only https, or http to this machine"));
}

void report_refused_api_base() {
  const auto configured = platform::host().env(kApiBaseVariable);
  if (!configured) return;
  if (auto checked = check_api_base(*configured); !checked) {
    // User information may hold a password: such an address is not repeated in the log.
    const std::string shown = checked.error() == kUserInformationRefused ? "(not shown)" : *configured;
    log::error(kTarget, "[cloud_client] {} `{}` refused: {}; using {}", kApiBaseVariable, shown, checked.error(),
               settings::kApiBase);
  }
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

std::expected<HttpClient, std::string> http_client(HttpClient limits) {
  initialise_curl_once();
  return limits;
}

HttpClient transfer_limits(std::size_t bytes, std::chrono::milliseconds stall_limit) {
  const auto at_slowest = std::chrono::milliseconds(static_cast<std::uint64_t>(bytes) * 1000 / kSlowestLineBytesPerSecond);
  return HttpClient{.timeout = kRequestTimeout + at_slowest, .stall_limit = stall_limit};
}

namespace {

using HeaderList = std::unique_ptr<curl_slist, CurlFree>;

// What every exchange sets on its handle: the address, the protocols, the method, the body and the headers.
HeaderList prepare(CURL* curl, const Request& request, char* error) {
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }

  curl_slist* raw_headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    raw_headers = curl_slist_append(raw_headers, fmt::format("{}: {}", name, value).c_str());
  }
  if (request.bearer) {
    raw_headers = curl_slist_append(raw_headers, fmt::format("Authorization: Bearer {}", *request.bearer).c_str());
  }
  // curl would otherwise add headers of its own for a body (an empty form type, "Expect").
  if (request.body || request.method == "POST") {
    raw_headers = curl_slist_append(raw_headers, "Expect:");
    bool typed = std::ranges::any_of(request.headers, [](const auto& h) { return equals_ignoring_case(h.first, "Content-Type"); });
    if (!typed) raw_headers = curl_slist_append(raw_headers, "Content-Type:");
  }
  HeaderList header_list(raw_headers);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, raw_headers);
  return header_list;
}

std::string error_text(const char* error, CURLcode code) {
  return std::string(error[0] != '\0' ? error : curl_easy_strerror(code));
}

// The state of one streamed exchange, shared by libcurl's callbacks.
struct StreamSink {
  using Clock = std::chrono::steady_clock;

  CURL* curl;
  Pairs* headers;
  const std::function<bool(std::string_view)>* on_body;
  const std::function<bool(const Response&)>* on_head;
  std::size_t limit;
  std::chrono::milliseconds silence_limit;
  Clock::time_point last_data = Clock::now();
  std::optional<bool> streaming;  // known once the first body bytes arrive: whether the status is 2xx
  std::string error_body;         // the body of an answer that is not 2xx
  bool overflowed = false;
  bool stopped_by_reader = false;
  bool silent_too_long = false;
};

size_t stream_body(char* data, size_t size, size_t count, void* target) {
  auto& sink = *static_cast<StreamSink*>(target);
  const std::size_t bytes = size * count;
  sink.last_data = StreamSink::Clock::now();
  if (!sink.streaming) {
    long status = 0;
    curl_easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &status);
    sink.streaming = is_success(status);
    if (*sink.streaming && *sink.on_head && !(*sink.on_head)(Response{.status = status, .headers = *sink.headers})) {
      sink.stopped_by_reader = true;
      return 0;
    }
  }
  if (!*sink.streaming) {
    if (!append_within(sink.error_body, std::string_view(data, bytes), sink.limit)) {
      sink.overflowed = true;
      return 0;
    }
    return bytes;
  }
  if (!(*sink.on_body)(std::string_view(data, bytes))) {
    sink.stopped_by_reader = true;
    return 0;  // closes the answer
  }
  // The reader may have waited for its own consumer; that is no silence of the answer.
  sink.last_data = StreamSink::Clock::now();
  return bytes;
}

size_t stream_header(char* data, size_t size, size_t count, void* target) {
  auto& sink = *static_cast<StreamSink*>(target);
  sink.last_data = StreamSink::Clock::now();
  return collect_header(data, size, count, sink.headers);
}

// Called by libcurl at least once a second while the exchange lasts: a silence longer than the limit ends it.
int watch_silence(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& sink = *static_cast<StreamSink*>(target);
  if (StreamSink::Clock::now() - sink.last_data <= sink.silence_limit) return 0;
  sink.silent_too_long = true;
  return 1;
}

// The state of an exchange that must keep moving: when the byte counts last changed.
struct StallWatch {
  using Clock = std::chrono::steady_clock;

  std::chrono::milliseconds limit;
  Clock::time_point last_move = Clock::now();
  curl_off_t received = 0;
  curl_off_t sent = 0;
  bool stalled = false;
};

// Called by libcurl at least once a second while the exchange lasts: nothing moved for longer than the
// limit ends it.
int watch_stall(void* target, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto& watch = *static_cast<StallWatch*>(target);
  const auto now = StallWatch::Clock::now();
  if (received != watch.received || sent != watch.sent) {
    watch.received = received;
    watch.sent = sent;
    watch.last_move = now;
    return 0;
  }
  if (now - watch.last_move <= watch.limit) return 0;
  watch.stalled = true;
  return 1;
}

}  // namespace

std::expected<Response, std::string> HttpClient::send(const Request& request) const {
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) return std::unexpected(std::string("could not create an HTTP handle"));
  CURL* curl = handle.get();

  Response response;
  char error[CURL_ERROR_SIZE] = {};
  const HeaderList header_list = prepare(curl, request, error);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  BodySink sink{.body = &response.body, .limit = max_answer_bytes};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_answer_bytes));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  StallWatch watch{.limit = stall_limit.value_or(timeout)};
  if (stall_limit) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(stall_limit->count()));
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watch_stall);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode code = curl_easy_perform(curl);
  if (sink.overflowed || code == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(fmt::format("the answer is larger than the {} bytes a request accepts", max_answer_bytes));
  }
  if (watch.stalled) return std::unexpected(fmt::format("nothing moved for more than {} ms", watch.limit.count()));
  if (code != CURLE_OK) return std::unexpected(error_text(error, code));
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::expected<StreamedResponse, std::string> HttpClient::send_streamed(
    const Request& request, std::size_t buffer_bytes, const std::function<bool(std::string_view)>& on_body,
    const std::function<bool(const Response&)>& on_head) const {
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) return std::unexpected(std::string("could not create an HTTP handle"));
  CURL* curl = handle.get();

  StreamedResponse answer;
  char error[CURL_ERROR_SIZE] = {};
  const HeaderList header_list = prepare(curl, request, error);
  StreamSink sink{.curl = curl,
                  .headers = &answer.head.headers,
                  .on_body = &on_body,
                  .on_head = &on_head,
                  .limit = max_answer_bytes,
                  .silence_limit = timeout};
  // No limit on the whole exchange: a live answer may last as long as it keeps sending.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(buffer_bytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, stream_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, stream_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watch_silence);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.head.status);
  const bool streaming = sink.streaming.value_or(is_success(answer.head.status));
  const std::string silence =
      fmt::format("no data received for more than {} ms", sink.silence_limit.count());

  if (answer.head.status == 0 || !streaming) {
    if (sink.overflowed) {
      return std::unexpected(fmt::format("the answer is larger than the {} bytes a request accepts", max_answer_bytes));
    }
    if (code != CURLE_OK) return std::unexpected(sink.silent_too_long ? silence : error_text(error, code));
    answer.head.body = std::move(sink.error_body);
    return answer;
  }
  if (code != CURLE_OK && !sink.stopped_by_reader) {
    answer.read_error = sink.silent_too_long ? silence : error_text(error, code);
  }
  return answer;
}

std::string api_base() {
  const auto configured = platform::host().env(kApiBaseVariable);
  if (configured && check_api_base(*configured)) return *configured;
  return std::string(settings::kApiBase);
}

std::string status_text(long status) {
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} <unknown status code>", status);
}

std::string server_error_text(const Response& response) {
  const std::string status = status_text(response.status);
  const Json body = json::read<Json>(response.body).value_or(Json());
  if (body.is_object() && body.contains("detail")) {
    const Json& detail = body["detail"];
    const std::string text = detail.is_string() ? detail.get<std::string>()
                                                : json::compact(detail);
    return fmt::format("{}（{}）", text, status);
  }
  return fmt::format("服务端错误 {}", status);
}

bool is_success(long status) { return status >= 200 && status <= 299; }

std::expected<Response, std::string> successful(std::expected<Response, std::string> answer) {
  if (answer && !is_success(answer->status)) return std::unexpected(server_error_text(*answer));
  return answer;
}

Request with_optional_bearer(Request request, const std::optional<std::string>& token) {
  if (token) request.bearer = *token;
  return request;
}

std::expected<Json, std::string> response_json(const Response& response, std::string_view label) {
  if (!is_success(response.status)) return std::unexpected(server_error_text(response));
  auto body = json::read<Json>(response.body);
  if (!body) return std::unexpected(fmt::format("{}响应解析失败: {}", label, body.error()));
  return std::move(*body);
}

namespace {

// Escapes every byte outside the unreserved set. In a form a blank becomes "+"; in a path segment "." and
// ".." would be taken as steps and folded away, so their dots are escaped too.
std::string escape(std::string_view text, bool form) {
  const bool dot_segment = !form && (text == "." || text == "..");
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (form && c == ' ') {
      out += '+';
    } else if (std::isalnum(c) || c == '-' || c == '_' || c == '~' || (c == '.' && !dot_segment)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string form_query(const Pairs& pairs) {
  std::string query;
  for (const auto& [name, value] : pairs) {
    query += query.empty() ? '?' : '&';
    query += escape(name, true);
    query += '=';
    query += escape(value, true);
  }
  return query;
}

std::string percent_encode(std::string_view value) { return escape(value, false); }

}  // namespace quillfen::cloud

#include "cloud_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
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

size_t collect_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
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

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// https to any host, or http to this machine only: a token must never travel in the clear.
bool acceptable_base(std::string_view base) {
  if (base.starts_with("https://")) return base.size() > 8;
  if (!base.starts_with("http://")) return false;
  auto authority = base.substr(7);
  authority = authority.substr(0, authority.find('/'));
  if (authority.starts_with('[')) return is_loopback_host(authority.substr(0, authority.find(']') + 1));
  return is_loopback_host(authority.substr(0, authority.find(':')));
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

std::expected<HttpClient, std::string> http_client() {
  initialise_curl_once();
  return HttpClient{};
}

std::expected<Response, std::string> HttpClient::send(const Request& request) const {
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) return std::unexpected(std::string("could not create an HTTP handle"));
  CURL* curl = handle.get();

  Response response;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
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
  const std::unique_ptr<curl_slist, CurlFree> header_list(raw_headers);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, raw_headers);

  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) return std::unexpected(std::string(error[0] != '\0' ? error : curl_easy_strerror(code)));
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::string api_base() {
  const auto configured = platform::host().env("HOME_API_BASE");
  if (configured) {
    if (acceptable_base(*configured)) return *configured;
    log::error(kTarget, "[cloud_client] HOME_API_BASE `{}` refused: only https, or http to this machine; using {}",
               *configured, settings::kApiBase);
  }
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
  const Json body = Json::parse(response.body, nullptr, false);
  if (body.is_object() && body.contains("detail")) {
    const Json& detail = body["detail"];
    const std::string text = detail.is_string() ? detail.get<std::string>()
                                                : json::compact(detail);
    return fmt::format("{}（{}）", text, status);
  }
  return fmt::format("服务端错误 {}", status);
}

Request with_optional_bearer(Request request, const std::optional<std::string>& token) {
  if (token) request.bearer = *token;
  return request;
}

std::expected<Json, std::string> response_json(const Response& response, std::string_view label) {
  if (response.status < 200 || response.status > 299) return std::unexpected(server_error_text(response));
  try {
    return Json::parse(response.body);
  } catch (const Json::exception& error) {
    return std::unexpected(fmt::format("{}响应解析失败: {}", label, error.what()));
  }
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

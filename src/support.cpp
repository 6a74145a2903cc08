/*
 * Talks to the support service over HTTP for the device's current login. Each request gets a fresh
 * client from cloud::http_client, a bearer chosen by support_bearer_token and an optional JSON
 * body. Its answer is read either as labelled JSON or as a bare success. The streamed chat passes
 * the response body through EventStreamReader, which splits it into lines and hands the JSON of
 * each data: line to an EventSink. This continues until the sink refuses, a done event arrives or
 * the stream breaks. add_support_commands binds each call to the page, reading the hardware id
 * anew for every call.
 */
#include "support.h"

#include <fmt/format.h>

#include "device_auth.h"
#include "json/record.h"
#include "log.h"
#include "self_service.h"
#include "ui/command_bodies.h"
#include "text.h"

namespace quillfen::support {

namespace {

constexpr std::string_view kChatPath = "/api/v1/support/chat";
constexpr std::string_view kChatStreamPath = "/api/v1/support/chat/stream";
constexpr std::string_view kSessionsPath = "/api/v1/support/sessions";
constexpr std::string_view kEscalatePath = "/api/v1/support/escalate";
constexpr std::string_view kEmbedTicketPath = "/api/v1/support/embed-ticket";

// Labels handed to cloud::response_json with each answer; delete and card outcome need none, since
// only their status is read.
constexpr std::string_view kChatLabel = "客服对话";
constexpr std::string_view kSessionsLabel = "会话列表";
constexpr std::string_view kSessionMessagesLabel = "会话详情";
constexpr std::string_view kRenameLabel = "重命名会话";
constexpr std::string_view kEmbedTicketLabel = "面板票据";
constexpr std::string_view kEscalateLabel = "转人工";

// The id goes through cloud::percent_encode before being joined as the last path segment.
std::string session_path(std::string_view session_id) {
  return fmt::format("{}/{}", kSessionsPath, cloud::percent_encode(session_id));
}

// One support request: the client, the support bearer, the JSON body when there is one. The answer comes
// back whatever its status; a 401 is an answer like any other.
std::expected<cloud::Response, std::string> support_request(std::string_view hardware_id, std::string_view method,
                                                            std::string_view path, const cloud::Json* body) {
  // A failure to make the client is returned unchanged, without the network-error prefix that a
  // failed send gets.
  auto client = cloud::http_client();
  if (!client) return std::unexpected(client.error());
  cloud::Request request{.method = std::string(method), .url = cloud::api_base() + std::string(path)};
  // Content-Type and body are set only when there is a body, so GET, DELETE and the embed-ticket
  // POST send neither.
  if (body != nullptr) {
    request.headers = {{"Content-Type", "application/json"}};
    request.body = json::compact(*body);
  }
  auto answer = client->send(cloud::with_optional_bearer(std::move(request), support_bearer_token(hardware_id)));
  if (!answer) return std::unexpected(fmt::format("网络错误: {}", answer.error()));
  return answer;
}

std::expected<cloud::Json, std::string> labelled_read(std::expected<cloud::Response, std::string> answer,
                                                      std::string_view label) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return cloud::response_json(*answer, label);
}

// The body is not read; any status cloud::is_success refuses becomes the server's error text.
std::expected<void, std::string> status_only(std::expected<cloud::Response, std::string> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!cloud::is_success(answer->status)) return std::unexpected(cloud::server_error_text(*answer));
  return {};
}

}  // namespace

// Logged out gives no token. A logged-in unmanaged device prefers a non-empty valid account token
// and falls back to the device token, while a managed one goes straight to the device token.
std::optional<std::string> support_bearer_token(std::string_view hardware_id) {
  const auto state = device_auth::login_state(hardware_id);
  if (!state.logged_in) return std::nullopt;
  if (!state.managed) {
    if (auto token = device_auth::valid_account_token(hardware_id); token && !token->empty()) return std::move(*token);
  }
  if (auto token = device_auth::current_device_token(hardware_id)) return std::move(*token);
  return std::nullopt;
}

// The session id is trimmed and left out when blank. page_context is omitted whenever join_context
// gives nothing for the page's text and build_local_context together.
cloud::Json chat_body(const std::optional<std::string>& session_id, std::string_view message,
                      const std::optional<std::string>& page_context) {
  cloud::Json body = cloud::Json::object();
  body["message"] = std::string(message);
  if (session_id) {
    if (const auto trimmed = text::trim(*session_id); !trimmed.empty()) body["session_id"] = std::string(trimmed);
  }
  if (auto context = join_context(page_context, build_local_context())) body["page_context"] = std::move(*context);
  return body;
}

std::expected<cloud::Json, std::string> post_support_chat(std::string_view hardware_id,
                                                          const std::optional<std::string>& session_id,
                                                          std::string_view message,
                                                          const std::optional<std::string>& page_context) {
  const cloud::Json body = chat_body(session_id, message, page_context);
  auto answer = support_request(hardware_id, "POST", kChatPath, &body);
  // A 429 becomes a successful value with rate_limited true and the server's detail, so the page
  // gets it as an answer, not an error; it is only logged at info level.
  if (answer && answer->status == 429) {
    std::string detail = cloud::server_error_text(*answer);
    log::info(kTarget, "[support] chat 429 rate limited: {}", detail);
    return cloud::Json{{"rate_limited", true}, {"detail", std::move(detail)}};
  }
  return labelled_read(std::move(answer), kChatLabel);
}

std::expected<cloud::Json, std::string> post_support_escalation(std::string_view hardware_id,
                                                                std::string_view session_id,
                                                                const std::optional<std::string>& reason) {
  // The session id is sent as given; only the reason is trimmed and left out when blank.
  cloud::Json body{{"session_id", std::string(session_id)}};
  if (reason) {
    if (const auto trimmed = text::trim(*reason); !trimmed.empty()) body["reason"] = std::string(trimmed);
  }
  return labelled_read(support_request(hardware_id, "POST", kEscalatePath, &body), kEscalateLabel);
}

std::expected<cloud::Json, std::string> support_sessions(std::string_view hardware_id) {
  return labelled_read(support_request(hardware_id, "GET", kSessionsPath, nullptr), kSessionsLabel);
}

std::expected<cloud::Json, std::string> support_session_messages(std::string_view hardware_id,
                                                                 std::string_view session_id) {
  return labelled_read(support_request(hardware_id, "GET", session_path(session_id), nullptr), kSessionMessagesLabel);
}

std::expected<cloud::Json, std::string> support_rename_session(std::string_view hardware_id,
                                                               std::string_view session_id, std::string_view title) {
  const cloud::Json body{{"title", std::string(title)}};
  return labelled_read(support_request(hardware_id, "PATCH", session_path(session_id), &body), kRenameLabel);
}

std::expected<void, std::string> support_delete_session(std::string_view hardware_id, std::string_view session_id) {
  return status_only(support_request(hardware_id, "DELETE", session_path(session_id), nullptr));
}

std::expected<void, std::string> support_card_outcome(std::string_view hardware_id, std::string_view card_id,
                                                      std::string_view result) {
  const cloud::Json body{{"result", std::string(result)}};
  // Built in place with the card id percent-encoded, since no constant covers this path.
  const std::string path = fmt::format("/api/v1/support/cards/{}/outcome", cloud::percent_encode(card_id));
  return status_only(support_request(hardware_id, "POST", path, &body));
}

std::expected<cloud::Json, std::string> support_embed_ticket(std::string_view hardware_id) {
  return labelled_read(support_request(hardware_id, "POST", kEmbedTicketPath, nullptr), kEmbedTicketLabel);
}

// ---- The streamed chat ----

namespace {

std::string line_too_long() { return fmt::format("a line of the stream is longer than {} bytes", kMaxStreamLineBytes); }

}  // namespace

// Cuts incoming bytes into lines at each '\n', however chunks fall; a line split across calls
// waits in pending_ until its newline arrives. A line may hold at most kMaxStreamLineBytes bytes
// before its newline, pending_ included. Once stopped, further calls take nothing and return
// false.
bool EventStreamReader::feed(std::string_view bytes) {
  while (!stopped_ && !bytes.empty()) {
    const auto end = bytes.find('\n');
    if (end == std::string_view::npos) {
      // The limit is reduced by pending_ rather than pending_ added to the chunk, which stays in
      // range because pending_ never exceeds the limit. With a limit of 8 and 5 bytes pending, a
      // 4-byte chunk without a newline exceeds the 3 left and stops the reader.
      if (bytes.size() > kMaxStreamLineBytes - pending_.size()) {
        error_ = line_too_long();
        stopped_ = true;
        break;
      }
      pending_.append(bytes);
      break;
    }
    // `end` excludes the newline, so a line of exactly the limit followed by its newline is
    // accepted.
    if (end > kMaxStreamLineBytes - pending_.size()) {
      error_ = line_too_long();
      stopped_ = true;
      break;
    }
    const auto piece = bytes.substr(0, end + 1);
    bytes.remove_prefix(end + 1);
    // A line wholly inside this chunk is read in place. Otherwise the tail is appended and the
    // assembled line moved out, leaving pending_ empty before take_line runs.
    if (pending_.empty()) {
      take_line(piece);
    } else {
      pending_.append(piece);
      const std::string line = std::move(pending_);
      pending_.clear();
      take_line(line);
    }
  }
  return !stopped_;
}

// Takes a last line that never got its newline; after a stop nothing more is taken.
void EventStreamReader::finish() {
  if (stopped_ || pending_.empty()) return;
  const std::string line = std::move(pending_);
  pending_.clear();
  take_line(line);
}

// Invalid UTF-8 is the only case that stops with an error. Other lines are trimmed and anything
// not starting with data: is skipped, as are empty and [DONE] payloads and payloads that do not
// decode as JSON. A decoded value goes to the sink. The reader stops without error when the sink
// returns false, or after delivering an object whose type is done.
bool EventStreamReader::take_line(std::string_view line) {
  if (!text::is_utf8(line)) {
    error_ = std::string("stream did not contain valid UTF-8");
    stopped_ = true;
    return false;
  }
  const auto text = text::trim(line);
  if (!text.starts_with("data:")) return true;
  const auto payload = text::trim(text.substr(std::string_view("data:").size()));
  if (payload.empty() || payload == "[DONE]") return true;
  auto value = json::read<cloud::Json>(payload);
  if (!value) return true;
  const bool done = value->is_object() && value->contains("type") && (*value)["type"] == "done";
  if (!sink_(*value) || done) stopped_ = true;
  return !stopped_;
}

// Outcomes are checked in order: a failed send, then a 429 or other non-success status, then the
// reader's error, then the client's read error, and last the reader's error from finish. Both
// status cases are handed to the sink as events, their sink result unused, and the call still
// returns success.
std::expected<void, std::string> stream_support_chat(const cloud::HttpClient& client, std::string_view hardware_id,
                                                     const std::optional<std::string>& session_id,
                                                     std::string_view message,
                                                     const std::optional<std::string>& page_context,
                                                     const EventSink& sink) {
  const cloud::Json body = chat_body(session_id, message, page_context);
  cloud::Request request{.method = "POST",
                         .url = cloud::api_base() + std::string(kChatStreamPath),
                         .headers = {{"Content-Type", "application/json"}},
                         .body = json::compact(body)};
  // The bearer follows the same rules as the other support calls.
  request = cloud::with_optional_bearer(std::move(request), support_bearer_token(hardware_id));

  EventStreamReader reader(sink);
  // Each chunk goes to feed, whose false return is what the callback hands back to send_streamed.
  auto answer = client.send_streamed(request, kStreamBufferBytes,
                                     [&reader](std::string_view bytes) { return reader.feed(bytes); });
  if (!answer) return std::unexpected(fmt::format("网络错误: {}", answer.error()));

  const cloud::Response& head = answer->head;
  if (head.status == 429) {
    std::string detail = cloud::server_error_text(head);
    log::info(kTarget, "[support] chat stream 429 rate limited: {}", detail);
    sink(cloud::Json{{"type", "rate_limited"}, {"detail", std::move(detail)}});
    return {};
  }
  if (!cloud::is_success(head.status)) {
    sink(cloud::Json{{"type", "http_error"}, {"status", head.status}, {"detail", cloud::server_error_text(head)}});
    return {};
  }
  if (reader.error()) return std::unexpected(fmt::format("流读取失败: {}", *reader.error()));
  if (answer->read_error) return std::unexpected(fmt::format("流读取失败: {}", *answer->read_error));
  // finish runs only after a clean read, so a stream that broke never delivers its partial last
  // line.
  reader.finish();
  if (reader.error()) return std::unexpected(fmt::format("流读取失败: {}", *reader.error()));
  return {};
}

std::expected<void, std::string> support_chat_stream(std::string_view hardware_id,
                                                     const std::optional<std::string>& session_id,
                                                     std::string_view message,
                                                     const std::optional<std::string>& page_context,
                                                     const EventSink& sink) {
  // Makes a client here and delegates; a failure to make one is returned as is.
  auto client = cloud::http_client();
  if (!client) return std::unexpected(client.error());
  return stream_support_chat(*client, hardware_id, session_id, message, page_context, sink);
}

// ---- Commands ----

namespace {

// Passes a JSON answer through as the command result, or its error text as the error.
ui::Result value_of(std::expected<cloud::Json, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(*outcome);
}

// A call with no answer body gives JSON null to the page on success.
ui::Result null_of(std::expected<void, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return ui::Json(nullptr);
}

}  // namespace

// All support commands run inline. Each reads self_service::current_hardware_id at call time, so a
// change of device identity shows in the next call. sessionId is required for session calls and
// optional for chat.
void add_support_commands(ui::CommandBodies& bodies) {
  using ui::Args;
  using ui::Result;
  using App = const shell::AppHandle&;
  bodies.add_inline("support_chat", [](const Args& args, App) -> Result {
    return value_of(post_support_chat(self_service::current_hardware_id(), args.optional_text("sessionId"),
                                      args.text("message"), args.optional_text("pageContext")));
  });
  bodies.add_inline("support_chat_stream", [](const Args& args, App) -> Result {
    // The sink returns channel.send's result, so a refused send stops the reader. The channel is
    // captured by reference and used only while support_chat_stream runs inside this call.
    const shell::Channel& channel = args.channel("onEvent");
    // The channel posts each message to the page in the order sent, and holds the reader back while the
    // page has not taken what was sent.
    const EventSink sink = [&channel](const cloud::Json& event) { return channel.send(event); };
    return null_of(support_chat_stream(self_service::current_hardware_id(), args.optional_text("sessionId"),
                                       args.text("message"), args.optional_text("pageContext"), sink));
  });
  bodies.add_inline("support_sessions", [](const Args&, App) -> Result {
    return value_of(support_sessions(self_service::current_hardware_id()));
  });
  bodies.add_inline("support_session_messages", [](const Args& args, App) -> Result {
    return value_of(support_session_messages(self_service::current_hardware_id(), args.text("sessionId")));
  });
  bodies.add_inline("support_escalate", [](const Args& args, App) -> Result {
    return value_of(post_support_escalation(self_service::current_hardware_id(), args.text("sessionId"),
                                            args.optional_text("reason")));
  });
  bodies.add_inline("support_delete_session", [](const Args& args, App) -> Result {
    return null_of(support_delete_session(self_service::current_hardware_id(), args.text("sessionId")));
  });
  bodies.add_inline("support_card_outcome", [](const Args& args, App) -> Result {
    return null_of(support_card_outcome(self_service::current_hardware_id(), args.text("cardId"), args.text("result")));
  });
  bodies.add_inline("support_embed_ticket", [](const Args&, App) -> Result {
    return value_of(support_embed_ticket(self_service::current_hardware_id()));
  });
  bodies.add_inline("support_rename_session", [](const Args& args, App) -> Result {
    return value_of(
        support_rename_session(self_service::current_hardware_id(), args.text("sessionId"), args.text("title")));
  });
}

}  // namespace quillfen::support

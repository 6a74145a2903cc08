#pragma once

// The support assistant: chat messages (whole answers or streamed ones), the user's chat sessions, action
// card outcomes, the portal's embed ticket and the hand-over to a human, all on the service's support
// endpoints; and the short summary of this computer that travels with every chat message.
//
// Support requests carry the account token on a device that is not managed, the device token on a managed
// one, and nothing when the device is not logged in. There is no renewal and no second attempt on a 401.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_client.h"
#include "json/record.h"

namespace quillfen::ui {
class CommandBodies;
}

namespace quillfen::support {

inline constexpr std::string_view kTarget = "quillfen_client::support";

// ---- Requests ----

// The token a support request carries for `hardware_id`; none when no usable token can be had. Never fails.
std::optional<std::string> support_bearer_token(std::string_view hardware_id);

// The chat body: `message` as given, `session_id` trimmed (only when something remains) and `page_context`
// (the page's context joined with this computer's summary).
cloud::Json chat_body(const std::optional<std::string>& session_id, std::string_view message,
                      const std::optional<std::string>& page_context);

// The service's answer as received; an answer 429 is the value {"rate_limited": true, "detail": …}.
std::expected<cloud::Json, std::string> post_support_chat(std::string_view hardware_id,
                                                          const std::optional<std::string>& session_id,
                                                          std::string_view message,
                                                          const std::optional<std::string>& page_context);
std::expected<cloud::Json, std::string> post_support_escalation(std::string_view hardware_id,
                                                                std::string_view session_id,
                                                                const std::optional<std::string>& reason);

std::expected<cloud::Json, std::string> support_sessions(std::string_view hardware_id);
std::expected<cloud::Json, std::string> support_session_messages(std::string_view hardware_id,
                                                                 std::string_view session_id);
std::expected<cloud::Json, std::string> support_rename_session(std::string_view hardware_id,
                                                               std::string_view session_id, std::string_view title);
std::expected<void, std::string> support_delete_session(std::string_view hardware_id, std::string_view session_id);
std::expected<void, std::string> support_card_outcome(std::string_view hardware_id, std::string_view card_id,
                                                      std::string_view result);
std::expected<cloud::Json, std::string> support_embed_ticket(std::string_view hardware_id);

// ---- The streamed chat ----

// The stream's lines are read through a buffer of this size; a longer line is still handed on whole.
inline constexpr std::size_t kStreamBufferBytes = 8192;
// The longest line a stream may send; beyond it the stream is broken off as unreadable.
inline constexpr std::size_t kMaxStreamLineBytes = cloud::kMaxAnswerBytes;

// Hands one event to the page; false when it could not be delivered (the page is gone).
using EventSink = std::function<bool(const cloud::Json& event)>;

// Splits a stream's bytes into lines as they arrive, and hands each complete "data:" JSON value to the
// sink in order, until an event of type "done" or a failed delivery.
class EventStreamReader {
 public:
  explicit EventStreamReader(EventSink sink) : sink_(std::move(sink)) {}

  // Takes the next bytes of the stream; false once the reader has stopped (done, delivery failed or an
  // unreadable line, see `error`).
  bool feed(std::string_view bytes);
  // The answer has ended: its last line, when it does not end with a line feed, is read now.
  void finish();

  bool stopped() const { return stopped_; }
  // Why reading stopped early: a line that is not UTF-8 or too long.
  const std::optional<std::string>& error() const { return error_; }

 private:
  bool take_line(std::string_view line);

  EventSink sink_;
  std::string pending_;  // the start of a line whose end has not arrived yet
  bool stopped_ = false;
  std::optional<std::string> error_;
};

// Posts the chat message to the streaming endpoint and hands the answer's events to `sink` as they arrive.
// An answer 429 or another status outside 2xx becomes one event of the client's own and no error. The
// client's time limit bounds each wait for data, never the whole answer. The error is a client, transport
// ("网络错误: …") or read ("流读取失败: …") failure; events already delivered stay delivered.
std::expected<void, std::string> stream_support_chat(const cloud::HttpClient& client, std::string_view hardware_id,
                                                     const std::optional<std::string>& session_id,
                                                     std::string_view message,
                                                     const std::optional<std::string>& page_context,
                                                     const EventSink& sink);
// The same with a client from `cloud::http_client()`.
std::expected<void, std::string> support_chat_stream(std::string_view hardware_id,
                                                     const std::optional<std::string>& session_id,
                                                     std::string_view message,
                                                     const std::optional<std::string>& page_context,
                                                     const EventSink& sink);

// Registers the support commands of the command table.
void add_support_commands(ui::CommandBodies& bodies);

// ---- The summary of this computer ----

inline constexpr std::size_t kSummaryLimit = 700;
inline constexpr std::size_t kJoinedContextLimit = 1200;
inline constexpr std::size_t kCheckupItemLimit = 40;
inline constexpr std::chrono::milliseconds kCpuSampleInterval{200};
// The summary: the last checkup, else the guardian's last maintenance, else a live sample of the system
// (which takes about 200 ms). Never empty, at most 700 characters.
std::string build_local_context();
// The page's context (trimmed) and the summary joined by "｜", at most 1,200 characters; the summary
// alone when the page gives none; none when neither has text.
std::optional<std::string> join_context(const std::optional<std::string>& page_context,
                                        const std::optional<std::string>& local_summary);
// `text` when it has at most `limit` characters (Unicode scalar values), otherwise its first limit − 1
// characters and "…". `limit` is at least 1.
std::string truncate_chars(std::string_view text, std::size_t limit);
// "%m-%d %H:%M" in local time; "未知时间" when the instant has no local time.
std::string format_local_time(std::int64_t unix_seconds);

}  // namespace quillfen::support

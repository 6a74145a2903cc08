#pragma once

// User feedback: submitting a feature request or a problem report, optionally with a picture, and the
// list of the user's earlier feedback with its review.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_client.h"
#include "json/record.h"

namespace quillfen::ui {
class CommandBodies;
}

namespace quillfen::feedback {

inline constexpr std::string_view kTarget = "quillfen_client::feedback";
// The largest picture the service takes, counted as the bytes its base64 text stands for.
inline constexpr std::size_t kMaxImageBytes = 2621440;
inline constexpr std::string_view kImageTooLarge = "图片过大，请先压缩到 2.5MB 以下再上传";
inline constexpr std::string_view kPlatform = "windows";

struct FeedbackItem {
  std::string id;
  std::string type;
  std::string title;
  std::string content;
  std::string status;
  bool rewarded = false;
  std::optional<std::string> created_at;
  std::optional<std::string> review_note;

  bool operator==(const FeedbackItem&) const = default;
};

constexpr auto json_record(const FeedbackItem*) {
  using F = FeedbackItem;
  return json::record<F>("FeedbackItem", json::required("id", &F::id), json::required("type", &F::type),
                         json::required("title", &F::title), json::defaulted("content", &F::content),
                         json::required("status", &F::status), json::defaulted("rewarded", &F::rewarded),
                         json::optional("created_at", &F::created_at), json::optional("review_note", &F::review_note));
}

struct MyFeedbackList {
  std::vector<FeedbackItem> items;

  bool operator==(const MyFeedbackList&) const = default;
};

constexpr auto json_record(const MyFeedbackList*) {
  return json::record<MyFeedbackList>("MyFeedbackList", json::defaulted("items", &MyFeedbackList::items));
}

struct FeedbackSubmitResponse {
  std::string id;
  std::string status;
  bool reward_eligible = false;

  bool operator==(const FeedbackSubmitResponse&) const = default;
};

constexpr auto json_record(const FeedbackSubmitResponse*) {
  using F = FeedbackSubmitResponse;
  return json::record<F>("FeedbackSubmitResponse", json::required("id", &F::id), json::required("status", &F::status),
                         json::defaulted("reward_eligible", &F::reward_eligible));
}

struct NewFeedback {
  std::string type;
  std::string title;
  std::string content;
  std::optional<std::string> contact;
  std::optional<std::string> image;  // a data URL, or bare base64
};

// The bytes a picture's base64 text stands for (the part after the comma of a data URL).
std::size_t image_bytes(std::string_view image);

// {"type", "title", "content", "app_version", "platform", then "contact" and "image" trimmed and only when
// not blank}; an over-large picture is refused.
std::expected<cloud::Json, std::string> build_feedback_body(const NewFeedback& feedback);

std::expected<FeedbackSubmitResponse, std::string> submit_feedback(const NewFeedback& feedback);
std::expected<MyFeedbackList, std::string> list_my_feedback();

void add_feedback_commands(ui::CommandBodies& bodies);

}  // namespace quillfen::feedback

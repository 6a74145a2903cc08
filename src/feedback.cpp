/*
 * Submits the user's feedback and fetches their earlier feedback through the account requests, and
 * registers both as inline UI commands. build_feedback_body checks and shapes a submission.
 * record_of turns either reply into a typed record or an error the user sees. The commands write
 * the record back as JSON. The hardware id is looked up anew for each request.
 */
#include "feedback.h"

#include <fmt/format.h>

#include "billing.h"
#include "log.h"
#include "self_service.h"
#include "ui/command_bodies.h"
#include "version.h"
#include "text.h"

namespace quillfen::feedback {

namespace {

constexpr std::string_view kSubmitPath = "/api/v1/feedback";
constexpr std::string_view kListPath = "/api/v1/me/feedback";

template <class T>
std::expected<T, std::string> record_of(std::expected<cloud::Response, std::string> answer, std::string_view label) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!cloud::is_success(answer->status)) return std::unexpected(cloud::server_error_text(*answer));
  auto record = json::read<T>(answer->body);
  if (!record) {
    log::debug(kTarget, "[feedback] {} unreadable: {}", label, record.error());
    return std::unexpected(fmt::format("{}解析失败: {}", label, cloud::kDecodeError));
  }
  return std::move(*record);
}

}  // namespace

std::size_t image_bytes(std::string_view image) {
  if (image.starts_with("data:")) {
    const auto comma = image.find(',');
    image.remove_prefix(comma == std::string_view::npos ? image.size() : comma + 1);
  }
  // Four base64 characters stand for three bytes, and a partial group of r characters for r*3/4
  // more: 10 characters give 2*3 + 2*3/4 = 6 + 1 = 7.
  return image.size() / 4 * 3 + image.size() % 4 * 3 / 4;
}

std::expected<cloud::Json, std::string> build_feedback_body(const NewFeedback& feedback) {
  cloud::Json body = {{"type", feedback.type},
                      {"title", feedback.title},
                      {"content", feedback.content},
                      {"app_version", kVersion},
                      {"platform", kPlatform}};
  // Contact and picture are trimmed first; blank ones are left out of the body rather than sent
  // empty.
  if (feedback.contact) {
    if (const auto contact = text::trim(*feedback.contact); !contact.empty()) body["contact"] = contact;
  }
  if (feedback.image) {
    if (const auto image = text::trim(*feedback.image); !image.empty()) {
      // The size is checked on the trimmed text, so an over-large picture is refused before any
      // request is made.
      if (image_bytes(image) > kMaxImageBytes) return std::unexpected(std::string(kImageTooLarge));
      body["image"] = image;
    }
  }
  return body;
}

std::expected<FeedbackSubmitResponse, std::string> submit_feedback(const NewFeedback& feedback) {
  auto body = build_feedback_body(feedback);
  if (!body) return std::unexpected(std::move(body.error()));
  return record_of<FeedbackSubmitResponse>(
      self_service::account_post_json(self_service::current_hardware_id(), kSubmitPath, *body), "反馈提交响应");
}

std::expected<MyFeedbackList, std::string> list_my_feedback() {
  return record_of<MyFeedbackList>(self_service::account_get(self_service::current_hardware_id(), kListPath),
                                   "反馈列表");
}

void add_feedback_commands(ui::CommandBodies& bodies) {
  using ui::Args;
  using ui::Result;
  bodies.add_inline("submit_feedback", [](const Args& args, const shell::AppHandle&) -> Result {
    // The UI's "feedbackType" argument fills the type field.
    auto answer = submit_feedback({.type = args.text("feedbackType"),
                                   .title = args.text("title"),
                                   .content = args.text("content"),
                                   .contact = args.optional_text("contact"),
                                   .image = args.optional_text("image")});
    if (!answer) return std::unexpected(std::move(answer.error()));
    return json::write(*answer);
  });
  bodies.add_inline("list_my_feedback", [](const Args&, const shell::AppHandle&) -> Result {
    auto list = list_my_feedback();
    if (!list) return std::unexpected(std::move(list.error()));
    return json::write(*list);
  });
}

}  // namespace quillfen::feedback

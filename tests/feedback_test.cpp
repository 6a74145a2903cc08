/*
 * Covers the feedback records' JSON rules (which keys are required and which default), the size
 * estimate image_bytes makes from a data URL, and the submit_feedback and list_my_feedback
 * commands called through result_of. The command tests use AccountCommandTest's cloud and expect
 * the sample account token rather than a device token. Submitting checks the picture size before
 * sending, trims contact and image, and leaves them out when blank; answers that cannot be
 * decoded, or that carry an error status, come back as labelled error text.
 */
#include "feedback.h"

#include <gtest/gtest.h>

#include "support/account_commands.h"

namespace quillfen::feedback {
namespace {

using cloud::Json;

constexpr const char* kSubmitPath = "/api/v1/feedback";
constexpr const char* kListPath = "/api/v1/me/feedback";

TEST(FeedbackRecords, PresenceRules) {
  // An empty object reads as an empty list, and writing puts the items key back.
  const auto empty = json::read<MyFeedbackList>("{}");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(json::write(*empty).dump(), R"({"items":[]})");

  const auto list = json::read<MyFeedbackList>(R"({"items":[{"id":"f1","type":"bug","title":"卡顿","status":"open"}]})");
  ASSERT_TRUE(list) << list.error();
  // Absent content, rewarded, created_at and review_note default to "", false, null and null.
  EXPECT_EQ(json::write(*list).dump(),
            R"({"items":[{"id":"f1","type":"bug","title":"卡顿","content":"","status":"open","rewarded":false,)"
            R"("created_at":null,"review_note":null}]})");
  // Removes each required key in turn from the second item only; the first item stays valid, so
  // the error comes from the broken item and names the missing key.
  for (const char* missing : {"id", "type", "title", "status"}) {
    Json item = {{"id", "f1"}, {"type", "bug"}, {"title", "t"}, {"status", "open"}};
    item.erase(missing);
    const auto read = json::read<MyFeedbackList>(Json{{"items", {Json{{"id", "ok"}, {"type", "bug"}, {"title", "t"}, {"status", "s"}}, item}}}.dump());
    ASSERT_FALSE(read) << missing;
    EXPECT_TRUE(read.error().starts_with(fmt::format("missing field `{}`", missing))) << read.error();
  }

  const auto submitted = json::read<FeedbackSubmitResponse>(R"({"id":"f2","status":"pending"})");
  ASSERT_TRUE(submitted) << submitted.error();
  // reward_eligible defaults to false, but status is required, so the object below fails to read.
  EXPECT_EQ(json::write(*submitted).dump(), R"({"id":"f2","status":"pending","reward_eligible":false})");
  EXPECT_FALSE(json::read<FeedbackSubmitResponse>(R"({"id":"f2"})"));
}

TEST(FeedbackImage, SizeIsWhatItsBase64Stands) {
  for (std::size_t bytes : {kMaxImageBytes, kMaxImageBytes + 1}) {
    // (N × 4 + 2) / 3 characters of 'A' with no padding, which is 4N/3 rounded up; for N = 3 that
    // is 14 / 3 = 4 characters. image_bytes must give back exactly N, both at the limit and one
    // byte over it.
    EXPECT_EQ(image_bytes("data:image/jpeg;base64," + std::string((bytes * 4 + 2) / 3, 'A')), bytes);
  }
  EXPECT_EQ(image_bytes(""), 0u);
  // Without a "data:" prefix the whole string counts as base64: 4 characters give 3 bytes.
  EXPECT_EQ(image_bytes("QUJD"), 3u);
  // These results fit length × 3 / 4 rounded down: 8 characters give 6 bytes, with padding
  // counted; 5 characters give 3.
  EXPECT_EQ(image_bytes("data:image/png;base64,QUJDRA=="), 6u);  // padding counted as the page counts it
  EXPECT_EQ(image_bytes("data:image/png;base64,QUJDR"), 3u);
  // A "data:" string with no comma has no base64 part and counts as 0.
  EXPECT_EQ(image_bytes("data:no-comma"), 0u);
}

using FeedbackCommands = testing::AccountCommandTest;

// A data URL whose base64 part stands for `bytes` bytes.
std::string picture_of(std::size_t bytes) {
  return "data:image/jpeg;base64," + std::string((bytes * 4 + 2) / 3, 'A');
}

// Contact and image go into the body only when they are non-blank after trimming. The trimming
// includes the ideographic space U+3000, while the title keeps its spaces. app_version and
// platform are always added, and the key order is fixed as shown.
TEST_F(FeedbackCommands, TheBodyCarriesContactAndImageOnlyWhenNotBlank) {
  cloud.script("POST", kSubmitPath, {{.body = R"({"id":"f9","status":"pending","reward_eligible":true})"}});
  const std::string largest = picture_of(kMaxImageBytes);
  const struct {
    const char* name;
    Json args;
    std::string body;
  } cases[] = {
      {"contact blank, image null",
       {{"feedbackType", "bug"}, {"title", " 标题 "}, {"content", "内容"}, {"contact", "   "}, {"image", nullptr}},
       R"({"type":"bug","title":" 标题 ","content":"内容","app_version":"1.1.0","platform":"windows"})"},
      {"neither given", {{"feedbackType", "feature"}, {"title", "t"}, {"content", ""}},
       R"({"type":"feature","title":"t","content":"","app_version":"1.1.0","platform":"windows"})"},
      {"both trimmed",
       {{"feedbackType", "bug"}, {"title", "t"}, {"content", "c"}, {"contact", " 138 0000 \u3000"}, {"image", "\tdata:image/png;base64,QUJD\n"}},
       R"({"type":"bug","title":"t","content":"c","app_version":"1.1.0","platform":"windows","contact":"138 0000",)"
       R"("image":"data:image/png;base64,QUJD"})"},
      {"the largest picture", {{"feedbackType", "bug"}, {"title", "t"}, {"content", "c"}, {"image", largest}},
       R"({"type":"bug","title":"t","content":"c","app_version":"1.1.0","platform":"windows","image":")" + largest + R"("})"},
  };
  for (const auto& c : cases) {
    const auto answer = result_of("submit_feedback", c.args);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    // Every case gets the same scripted answer back as the command's value.
    EXPECT_EQ(answer->dump(), R"({"id":"f9","status":"pending","reward_eligible":true})") << c.name;
    const auto sent = cloud.requests_to("POST", kSubmitPath);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().body, c.body) << c.name;
    EXPECT_EQ(sent.back().header("Authorization"), fmt::format("Bearer {}", testing::kSampleAccountToken));
  }
  // One request per case: the largest allowed picture is sent, not refused.
  EXPECT_EQ(cloud.requests_to("POST", kSubmitPath).size(), std::size(cases));
}

TEST_F(FeedbackCommands, AnOverLargePictureIsRefusedBeforeAnyRequest) {
  const auto answer = result_of("submit_feedback", {{"feedbackType", "bug"}, {"title", "t"}, {"content", "c"},
                                                 {"image", picture_of(kMaxImageBytes + 1)}});
  // One byte over kMaxImageBytes is refused locally, and the cloud sees no request.
  EXPECT_EQ(answer, std::unexpected("图片过大，请先压缩到 2.5MB 以下再上传"));
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(FeedbackCommands, AnswersOfTheWrongShapeAreLabelled) {
  cloud.script("POST", kSubmitPath,
               {{.body = R"({"status":"pending"})"}, {.status = 429, .body = R"({"detail":"提交过于频繁"})"}});
  const Json args = {{"feedbackType", "bug"}, {"title", "t"}, {"content", "c"}};
  // An answer without id fails to decode and is labelled; a 429 answer is reported as its detail
  // text followed by the status.
  EXPECT_EQ(result_of("submit_feedback", args), std::unexpected("反馈提交响应解析失败: error decoding response body"));
  EXPECT_EQ(result_of("submit_feedback", args), std::unexpected("提交过于频繁（429 Too Many Requests）"));

  cloud.script("GET", kListPath,
               {{.body = R"({"items":[{"id":"f1","type":"bug","title":"t","status":"done","rewarded":true,"review_note":"已修复"}]})"},
                {.body = "{}"},
                {.body = R"({"items":[{"id":"f1","type":"bug","title":"t"}]})"}});
  // The three scripted answers are used in order: a full item, an empty object, then an item
  // without status.
  EXPECT_EQ(result_of("list_my_feedback")->dump(),
            R"({"items":[{"id":"f1","type":"bug","title":"t","content":"","status":"done","rewarded":true,)"
            R"("created_at":null,"review_note":"已修复"}]})");
  EXPECT_EQ(result_of("list_my_feedback")->dump(), R"({"items":[]})");
  // The item lacks the required status, so the whole list fails to read.
  EXPECT_EQ(result_of("list_my_feedback"), std::unexpected("反馈列表解析失败: error decoding response body"));
  const auto sent = cloud.requests_to("GET", kListPath);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].header("Authorization"), fmt::format("Bearer {}", testing::kSampleAccountToken));
}

}  // namespace
}  // namespace quillfen::feedback

#include "reinstall/image_download.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>

#include <gtest/gtest.h>

#include "encoding.h"
#include "support/cloud_login.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/stand_in_cloud.h"
#include "support/temp_data_folder.h"

namespace quillfen::reinstall::image_download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

std::string sha256_of(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return encoding::to_hex({reinterpret_cast<const char*>(digest.data()), size});
}

// A few KiB that differ from byte to byte, so that a misplaced piece changes the digest.
std::string sample_image() {
  std::string bytes(4096, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + i / 251) % 256);
  return bytes;
}

constexpr std::string_view kImagePath = "/images/win11.iso";
constexpr std::string_view kDone = "Windows 11 22H2 镜像已下载并校验通过";

class ImageDownload : public ::testing::Test {
 protected:
  ImageDownload() { EXPECT_TRUE(testing::store_login(testing::sample_login(now, now + 30 * 86400))); }

  std::string image_url() const { return cloud.base_url() + std::string(kImagePath); }

  void script_manifest(const ImageManifest& manifest) {
    cloud.script("GET", std::string(kManifestPath), {{.body = json::compact(json::write(manifest))}});
  }
  // The manifest of `image` served with range support.
  void serve(std::uint64_t size_bytes = 4096) {
    script_manifest({.url = image_url(), .sha256 = sha256_of(image), .size_bytes = size_bytes, .name = "Windows 11 22H2"});
    cloud.serve_file(std::string(kImagePath), image);
  }

  std::expected<std::string, std::string> download(std::string_view target = "win11_22h2",
                                                   std::chrono::milliseconds silence = 15s) {
    return download_image(testing::kSampleHardwareId, target, silence);
  }

  std::vector<testing::RecordedRequest> transfers() const { return cloud.requests_to("GET", kImagePath); }

  fs::path folder() const { return data.data_folder() / "images"; }
  fs::path final_image() const { return folder() / "win11_22h2.iso"; }
  fs::path partial() const { return folder() / "win11_22h2.iso.part"; }

  std::int64_t now = 1'765'000'000;
  std::string image = sample_image();
  testing::TempDataFolder data;
  testing::StandInCloud cloud;
  testing::ScopedCloudHost host{cloud.base_url(), [this] { return now; }};
  testing::LogCapture log{"quillfen_client=info"};
};

TEST_F(ImageDownload, AVerifiedFinalImageIsKeptWithoutATransfer) {
  serve();
  write_file(final_image(), image);
  EXPECT_EQ(download(), kDone);

  const auto manifests = cloud.requests_to("GET", kManifestPath);
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(manifests[0].target, std::string(kManifestPath) + "?target_os=win11_22h2");
  EXPECT_EQ(manifests[0].header("Authorization"), std::string("Bearer ") + testing::kSampleDeviceToken);
  EXPECT_TRUE(transfers().empty());
  EXPECT_TRUE(log.contains("[reinstall] 镜像已存在且校验通过，跳过下载"));
}

TEST_F(ImageDownload, AFinalImageThatDoesNotMatchIsReplacedByAFreshDownload) {
  serve();
  write_file(final_image(), "an older image");
  EXPECT_EQ(download(), kDone);

  const auto sent = transfers();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Range"), "");
  EXPECT_EQ(sent[0].header("Authorization"), "") << "the image server never sees the device token";
  EXPECT_EQ(read_file(final_image()), image);
  EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(ImageDownload, APartialOfTheExpectedSizeIsVerifiedAndRenamedWithoutATransfer) {
  serve();
  write_file(partial(), image);
  EXPECT_EQ(download(), kDone);
  EXPECT_TRUE(transfers().empty());
  EXPECT_EQ(read_file(final_image()), image);
  EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(ImageDownload, APartialLongerThanTheImageIsDroppedAndTheDownloadStartsOver) {
  serve();
  write_file(partial(), image + "trailing bytes");
  EXPECT_EQ(download(), kDone);
  const auto sent = transfers();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Range"), "");
  EXPECT_EQ(read_file(final_image()), image);
}

TEST_F(ImageDownload, AResumedAnswerIsAppendedAndAFullAnswerRewritesThePartial) {
  // The file server resumes; the other server ignores the range and sends the whole image.
  cloud.serve_file(std::string(kImagePath), image);
  cloud.script("GET", "/whole/win11.iso", {{.status = 200, .body = image, .content_type = "application/octet-stream"}});
  struct Case {
    std::string name;
    std::string path;
    std::string partial;  // what an earlier attempt left
  };
  for (const auto& c : std::vector<Case>{{"206 appends", std::string(kImagePath), image.substr(0, 1000)},
                                         {"200 truncates", "/whole/win11.iso", std::string(1000, 'x')}}) {
    SCOPED_TRACE(c.name);
    script_manifest(
        {.url = cloud.base_url() + c.path, .sha256 = sha256_of(image), .size_bytes = 4096, .name = "Windows 11 22H2"});
    write_file(partial(), c.partial);
    const auto before = cloud.requests_to("GET", c.path).size();

    EXPECT_EQ(download(), kDone);
    const auto sent = cloud.requests_to("GET", c.path);
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().header("Range"), "bytes=1000-");
    EXPECT_EQ(read_file(final_image()), image);
    fs::remove(final_image());
  }
}

TEST_F(ImageDownload, ARefusedRangeEndsWithItsStatusAndKeepsThePartial) {
  // No size in the manifest: the whole image on disk is asked for again from its end.
  serve(0);
  write_file(partial(), image);
  EXPECT_EQ(download(), std::unexpected(std::string("镜像下载失败：下载失败（HTTP 416）")));
  ASSERT_EQ(transfers().size(), 1u);
  EXPECT_EQ(transfers()[0].header("Range"), "bytes=4096-");
  EXPECT_EQ(read_file(partial()), image);
  EXPECT_FALSE(fs::exists(final_image()));
}

TEST_F(ImageDownload, AResumedAnswerStartingElsewhereIsNotWritten) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  for (const auto& c : std::vector<Case>{{"from the start", {{"Content-Range", "bytes 0-4095/4096"}}},
                                         {"past the end", {{"Content-Range", "bytes 1001-4095/4096"}}},
                                         {"no range", {}}}) {
    SCOPED_TRACE(c.name);
    script_manifest({.url = image_url(), .sha256 = sha256_of(image), .size_bytes = 4096, .name = "Windows 11 22H2"});
    cloud.script("GET", std::string(kImagePath), {{.status = 206, .body = image.substr(1000), .headers = c.headers}});
    write_file(partial(), image.substr(0, 1000));
    EXPECT_EQ(download(), std::unexpected(std::string("镜像下载失败：续传位置不符（本地已有 1000 字节，服务器应答的 "
                                                      "Content-Range 起点不同），未写入任何数据")));
    EXPECT_EQ(read_file(partial()), image.substr(0, 1000));
    EXPECT_FALSE(fs::exists(final_image()));
  }
}

TEST_F(ImageDownload, AFailedCheckDeletesThePartialAndNeverGivesTheFinalName) {
  struct Case {
    std::string name;
    std::string sha256;
    std::uint64_t size_bytes;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"digest", sha256_of("another image"), 4096, "镜像下载失败：镜像校验和不匹配（文件损坏或被篡改），已删除，请重试"},
           {"size", sha256_of(sample_image()), 5000, "镜像下载失败：镜像大小不符（4096 ≠ 5000），已删除，请重试"}}) {
    SCOPED_TRACE(c.name);
    script_manifest({.url = image_url(), .sha256 = c.sha256, .size_bytes = c.size_bytes, .name = "Windows 11 22H2"});
    cloud.serve_file(std::string(kImagePath), image);
    EXPECT_EQ(download(), std::unexpected(c.error));
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(final_image()));
  }
}

TEST_F(ImageDownload, AnUnusableManifestOrTargetIsRefusedBeforeAnyFileIsTouched) {
  const std::string digest = sha256_of(sample_image());
  const std::string refused_checksum = "镜像下载失败：镜像清单缺少有效的 SHA-256（须为 64 位小写十六进制），已拒绝下载";
  const std::string refused_address = "镜像下载失败：镜像地址不被接受（只允许 https，或发往本机的 http）";
  struct Case {
    std::string name;
    std::string target;
    std::string manifest;  // the service's answer
    std::string error;
  };
  const auto manifest = [](std::string url, std::string sha256) {
    return json::compact(json::write(ImageManifest{.url = std::move(url), .sha256 = std::move(sha256), .size_bytes = 4096}));
  };
  std::string upper = digest;
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  const std::string url = image_url();
  const std::vector<Case> cases{
      {"upper-case digest", "win11_22h2", manifest(url, upper), refused_checksum},
      {"short digest", "win11_22h2", manifest(url, digest.substr(1)), refused_checksum},
      {"no digest", "win11_22h2", manifest(url, ""), refused_checksum},
      {"plain http elsewhere", "win11_22h2", manifest("http://images.example.com/win11.iso", digest), refused_address},
      {"user information", "win11_22h2", manifest("https://user:secret@images.example.com/win11.iso", digest), refused_address},
      {"no address", "win11_22h2", manifest("win11.iso", digest), refused_address},
      {"no url", "win11_22h2", R"({"sha256":")" + digest + R"("})",
       "镜像下载失败：manifest 解析失败: missing field `url` at line 1 column 77"},
      {"unsupported target", "../win11_22h2", manifest(url, digest),
       "镜像下载失败：不支持的目标系统 ../win11_22h2（可选：win10_ltsc_2021 / win11_22h2）"},
      {"other case", "WIN11_22H2", manifest(url, digest),
       "镜像下载失败：不支持的目标系统 WIN11_22H2（可选：win10_ltsc_2021 / win11_22h2）"},
  };
  cloud.serve_file(std::string(kImagePath), image);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.script("GET", std::string(kManifestPath), {{.body = c.manifest}});
    const auto answer = download(c.target);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_TRUE(transfers().empty());
  EXPECT_EQ(cloud.requests_to("GET", kManifestPath).size(), cases.size() - 2) << "an unknown target is never asked for";
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(ImageDownload, TheServicesRefusalIsItsErrorText) {
  cloud.script("GET", std::string(kManifestPath), {{.status = 404, .body = R"({"detail":"no image for this target"})"}});
  EXPECT_EQ(download(), std::unexpected(std::string("镜像下载失败：no image for this target（404 Not Found）")));
}

TEST_F(ImageDownload, AStalledTransferKeepsWhatArrivedAndTheNextAttemptResumesFromIt) {
  // The stalled answer comes from a server of its own; the resumed one from the file server.
  testing::StandInCloud stalled;
  stalled.script("GET", std::string(kImagePath),
                 {{.status = 200,
                   .content_type = "application/octet-stream",
                   .stream = {{.bytes = image.substr(0, 1500)}, {.pause = 60s, .bytes = image.substr(1500)}}}});
  script_manifest({.url = stalled.base_url() + std::string(kImagePath),
                   .sha256 = sha256_of(image),
                   .size_bytes = 4096,
                   .name = "Windows 11 22H2"});

  const auto cut_off = download("win11_22h2", 200ms);
  ASSERT_FALSE(cut_off);
  EXPECT_TRUE(cut_off.error().starts_with("镜像下载失败：传输中断: ")) << cut_off.error();
  EXPECT_TRUE(cut_off.error().ends_with("（已落盘部分将续传）")) << cut_off.error();
  EXPECT_EQ(read_file(partial()), image.substr(0, 1500));
  EXPECT_FALSE(fs::exists(final_image()));

  serve();
  EXPECT_EQ(download("win11_22h2", 200ms), kDone);
  ASSERT_EQ(transfers().size(), 1u);
  EXPECT_EQ(transfers()[0].header("Range"), "bytes=1500-");
  EXPECT_EQ(read_file(final_image()), image);
}

TEST_F(ImageDownload, RedirectsAreFollowedOnlyToAcceptedAddresses) {
  serve();
  cloud.script("GET", "/mirror/win11.iso", {{.status = 302, .headers = {{"Location", std::string(kImagePath)}}}});
  script_manifest({.url = cloud.base_url() + "/mirror/win11.iso",
                   .sha256 = sha256_of(image),
                   .size_bytes = 4096,
                   .name = "Windows 11 22H2"});
  EXPECT_EQ(download(), kDone) << "a relative Location on an accepted host";
  EXPECT_EQ(read_file(final_image()), image);
  fs::remove(final_image());

  for (const std::string location : {"http://images.example.com/win11.iso", "ftp://127.0.0.1/win11.iso"}) {
    SCOPED_TRACE(location);
    cloud.script("GET", "/mirror/win11.iso", {{.status = 301, .headers = {{"Location", location}}}});
    EXPECT_EQ(download(), std::unexpected(std::string(
                              "镜像下载失败：镜像下载被重定向到不被接受的地址（只允许 https，或发往本机的 http）")));
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(final_image()));
  }

  cloud.script("GET", "/mirror/win11.iso", {{.status = 307, .headers = {{"Location", "/mirror/win11.iso"}}}});
  EXPECT_EQ(download(), std::unexpected(std::string("镜像下载失败：下载失败（HTTP 307）：重定向次数过多")));
}

TEST(FileSha256Hex, IsTheLowerCaseDigestOrTheSystemsErrorText) {
  testing::TempDataFolder folder;
  write_file(folder.base() / "image.iso", sample_image());
  EXPECT_EQ(file_sha256_hex(folder.base() / "image.iso"), sha256_of(sample_image()));
  EXPECT_EQ(file_sha256_hex(folder.base() / "missing.iso"), std::unexpected(std::string("No such file or directory")));
}

}  // namespace
}  // namespace quillfen::reinstall::image_download

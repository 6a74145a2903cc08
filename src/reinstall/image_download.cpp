/*
 * Downloads the installation image of a supported target. The service's manifest names its URL,
 * SHA-256 and size, and each address, redirects included, is checked against the API base rule.
 * Bytes go to a ".iso.part" file that a later call resumes from its current size. transfer runs
 * one streamed GET with a Range header and follows redirects itself. download_image then hashes
 * and sizes the partial file and renames it to ".iso" only when both match; a final file already
 * matching the digest skips the transfer.
 */
#include "reinstall/image_download.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "device_auth.h"
#include "log.h"
#include "reinstall/records.h"
#include "reputation.h"
#include "state_file.h"

namespace quillfen::reinstall::image_download {

namespace {

namespace fs = std::filesystem;

// User-facing failure reasons; each ends up passed through failed, which adds the common leading
// text.
constexpr std::string_view kChecksumMissing = "镜像清单缺少有效的 SHA-256（须为 64 位小写十六进制），已拒绝下载";
constexpr std::string_view kAddressRefused = "镜像地址不被接受（只允许 https，或发往本机的 http）";
constexpr std::string_view kRedirectRefused = "镜像下载被重定向到不被接受的地址（只允许 https，或发往本机的 http）";
constexpr std::string_view kChecksumMismatch = "镜像校验和不匹配（文件损坏或被篡改），已删除，请重试";

// Every error download_image returns is built here, so all of them share the same prefix.
std::unexpected<std::string> failed(std::string_view reason) {
  return std::unexpected(fmt::format("镜像下载失败：{}", reason));
}

// Reads the current errno, so callers clear it just before the call whose failure it should
// describe.
std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// Lowercase only: file_sha256_hex yields lowercase hex, so an uppercase digest could never match
// and is refused before any download.
bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Deleter so a parsed CURLU handle is freed on every return path.
struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

std::optional<Url> parse_url(std::string_view text) {
  Url url(curl_url());
  // A null handle from curl_url and a malformed URL both give nullopt.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return std::nullopt;
  return url;
}

std::optional<std::string> url_text(CURLU* url) {
  char* text = nullptr;
  // The text is allocated by libcurl and must be released with curl_free, hence the copy first.
  if (curl_url_get(url, CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

// The rule of the API base for where the image may come from: https anywhere, plain http only on this
// machine, no user information. A query or fragment (a signed address) is no concern here.
bool is_allowed_address(std::string_view address) {
  auto url = parse_url(address);
  if (!url) return false;
  // With query and fragment cleared, only scheme, host, port and path are judged by
  // check_api_base.
  curl_url_set(url->get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(url->get(), CURLUPART_FRAGMENT, nullptr, 0);
  const auto origin = url_text(url->get());
  return origin && cloud::check_api_base(*origin).has_value();
}

// Where a redirect's Location leads, read relative to the address that answered.
std::optional<std::string> resolve(std::string_view base, std::string_view location) {
  auto url = parse_url(base);
  if (!url || curl_url_set(url->get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return url_text(url->get());
}

// Only these codes count as redirects; any other status goes on to the is_success check.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The first byte position of "bytes 1000-4095/4096"; none when the header is missing or malformed.
std::optional<std::uint64_t> range_start(const std::optional<std::string>& content_range) {
  constexpr std::string_view kUnit = "bytes ";
  if (!content_range || !content_range->starts_with(kUnit)) return std::nullopt;
  const char* first = content_range->data() + kUnit.size();
  const char* last = content_range->data() + content_range->size();
  std::uint64_t start = 0;
  const auto [end, error] = std::from_chars(first, last, start);
  if (error != std::errc() || end == first || end == last || *end != '-') return std::nullopt;
  return start;
}

// Deleter for the partial file; the success path releases it and calls fclose itself to read the
// error.
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// One transfer into the partial file: appended to when the server resumes at `offset`, rewritten from its
// first byte when it sends the whole image. Bytes that arrived stay in the file whatever happens later.
std::expected<void, std::string> transfer(std::string url, const fs::path& partial, std::uint64_t offset,
                                          std::chrono::milliseconds silence_limit) {
  auto client = cloud::http_client();
  if (!client) return std::unexpected(client.error());
  // The client timeout bounds the wait for the connection and for each next run of bytes, not the
  // whole download.
  client->timeout = silence_limit;
  cloud::Request request{.method = "GET", .url = std::move(url)};
  // Asks only for the bytes after those on disk: offset 1000 sends "bytes=1000-".
  if (offset > 0) request.headers.emplace_back("Range", fmt::format("bytes={}-", offset));

  std::unique_ptr<std::FILE, FileClose> file;
  std::optional<std::string> refusal;  // the answer was not written at all
  // Set while bytes are being written, so the file is open and may hold part of the body.
  std::optional<std::string> write_error;
  const auto open_partial = [&](const cloud::Response& head) {
    // Appends only when a range was asked for and the server answered 206; a 200 carries the whole
    // image, so the file is rewritten from byte 0.
    const bool append = offset > 0 && head.status == 206;
    // A resumed answer that starts anywhere but at the end of the file would corrupt it.
    if (head.status == 206 && range_start(head.header("Content-Range")) != (append ? offset : 0)) {
      // With offset 1000, "bytes 1000-4095/4096" passes, while "bytes 0-4095/4096" or a 206
      // without Content-Range is refused before anything is written.
      refusal = fmt::format("续传位置不符（本地已有 {} 字节，服务器应答的 Content-Range 起点不同），未写入任何数据", offset);
      return false;
    }
    // Cleared so errno_text reports fopen's own failure.
    errno = 0;
    file.reset(std::fopen(partial.c_str(), append ? "ab" : "wb"));
    if (!file) refusal = fmt::format("写入失败: {}", errno_text());
    return file != nullptr;
  };
  const auto write_body = [&](std::string_view bytes) {
    errno = 0;
    // A short write records the error and returns false, which stops the body.
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size()) return true;
    write_error = errno_text();
    return false;
  };

  // redirects counts hops already followed; after kMaxRedirects of them, one more redirect answer
  // ends the transfer.
  for (int redirects = 0;; ++redirects) {
    auto answer = client->send_streamed(request, kTransferBufferBytes, write_body, open_partial);
    if (!answer) return std::unexpected(fmt::format("网络错误: {}", answer.error()));
    const long status = answer->head.status;
    // A redirect status without Location is not followed and goes on to the success check.
    if (is_redirect(status) && answer->head.header("Location")) {
      if (redirects == kMaxRedirects) return std::unexpected(fmt::format("下载失败（HTTP {}）：重定向次数过多", status));
      // Each hop is resolved against the current URL and rechecked, so a redirect cannot lead to
      // an address the manifest could not name.
      const auto next = resolve(request.url, *answer->head.header("Location"));
      if (!next || !is_allowed_address(*next)) return std::unexpected(std::string(kRedirectRefused));
      request.url = *next;
      continue;
    }
    if (!cloud::is_success(status)) return std::unexpected(fmt::format("下载失败（HTTP {}）", status));
    // An empty body never showed its head to the writer.
    if (!file && !refusal && !open_partial(answer->head)) return std::unexpected(*refusal);
    // A refusal set inside open_partial while streaming is reported here, with nothing written.
    if (refusal) return std::unexpected(*refusal);
    const auto interrupted = [](std::string_view why) {
      return std::unexpected(fmt::format("传输中断: {}（已落盘部分将续传）", why));
    };
    // Write errors are reported before read errors; either way the bytes already on disk stay for
    // the next resume.
    if (write_error) return interrupted(*write_error);
    if (answer->read_error) return interrupted(*answer->read_error);
    errno = 0;
    // fclose flushes buffered data, so its failure also counts as an interrupted transfer.
    if (std::fclose(file.release()) != 0) return interrupted(errno_text());
    return {};
  }
}

}  // namespace

fs::path images_folder() {
  const auto data = state_file::data_folder_path();
  // Without a per-user data folder, the data folder name is taken relative to the working
  // directory.
  return (data ? *data : fs::path(".") / state_file::kDataFolderName) / kImagesFolderName;
}

std::expected<std::string, std::string> file_sha256_hex(const fs::path& path) { return reputation::sha256_file(path); }

std::expected<std::string, std::string> download_image(std::string_view hardware_id, std::string_view target_os) {
  // The default cloud request timeout serves as the silence limit.
  return download_image(hardware_id, target_os, cloud::kRequestTimeout);
}

std::expected<std::string, std::string> download_image(std::string_view hardware_id, std::string_view target_os,
                                                       std::chrono::milliseconds silence_limit) {
  // The target becomes a file name below: only the known ids are taken.
  if (std::ranges::find(kSupportedTargets, target_os) == kSupportedTargets.end()) {
    // The error lists the accepted targets, joined with " / ".
    return failed(fmt::format("不支持的目标系统 {}（可选：{}）", target_os, fmt::join(kSupportedTargets, " / ")));
  }

  // Fetched with the device's credentials for this hardware id, the target passed as a query
  // parameter.
  const auto answer =
      device_auth::device_get(hardware_id, kManifestPath, {{"target_os", std::string(target_os)}});
  if (!answer) return failed(answer.error());
  if (!cloud::is_success(answer->status)) return failed(cloud::server_error_text(*answer));
  // sha256 and size_bytes may be absent; their defaults then meet the checks below.
  const auto manifest = json::read<ImageManifest>(answer->body);
  if (!manifest) return failed(fmt::format("manifest 解析失败: {}", manifest.error()));
  // Without a digest nothing could tell a damaged or substituted image from the real one.
  if (!is_sha256_hex(manifest->sha256)) return failed(kChecksumMissing);
  // The manifest's own URL is held to the same rule as each redirect hop.
  if (!is_allowed_address(manifest->url)) return failed(kAddressRefused);

  const fs::path folder = images_folder();
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return failed(fmt::format("创建镜像目录失败: {}", error.message()));
  const fs::path final_image = folder / fmt::format("{}.iso", target_os);
  const fs::path partial = folder / fmt::format("{}.iso.part", target_os);
  const std::string done = fmt::format("{} 镜像已下载并校验通过", manifest->name);

  // The error from exists is not checked; a final file whose digest differs stays until the rename
  // below replaces it.
  if (fs::exists(final_image, error)) {
    if (const auto hash = file_sha256_hex(final_image); hash && *hash == manifest->sha256) {
      log::info(kTarget, "[reinstall] 镜像已存在且校验通过，跳过下载");
      return done;
    }
  }

  // The partial file's size is the resume offset; a missing file sets the error and counts as 0.
  std::uint64_t offset = fs::file_size(partial, error);
  if (error) offset = 0;
  const std::uint64_t expected_size = manifest->size_bytes;
  // size_bytes 4096 with a 4096-byte part counts as complete and goes straight to hashing.
  const bool complete = expected_size > 0 && offset == expected_size;
  // A part longer than the announced size cannot be resumed, so it is removed and fetched again
  // from byte 0.
  if (expected_size > 0 && offset > expected_size) {
    fs::remove(partial, error);
    offset = 0;
  }
  if (!complete) {
    if (auto sent = transfer(manifest->url, partial, offset, silence_limit); !sent) return failed(sent.error());
    [[maybe_unused]] const auto written = fs::status(partial, error);
    // A transfer that left no partial file behind is reported through this status error.
    if (error) return failed(error.message());
  }

  // Nothing carries the final name before it has passed the checks.
  const auto hash = file_sha256_hex(partial);
  // A hashing failure keeps the part for a later resume.
  if (!hash) return failed(hash.error());
  // A mismatched part is removed, since resuming from its bytes could never reach the expected
  // digest.
  if (*hash != manifest->sha256) {
    fs::remove(partial, error);
    return failed(kChecksumMismatch);
  }
  // With size_bytes 0 the size is not checked and the digest alone decides.
  if (expected_size > 0) {
    const std::uint64_t actual = fs::file_size(partial, error);
    if (error) return failed(error.message());
    if (actual != expected_size) {
      fs::remove(partial, error);
      return failed(fmt::format("镜像大小不符（{} ≠ {}），已删除，请重试", actual, expected_size));
    }
  }
  // The rename replaces any existing final file, such as one whose digest failed above.
  fs::rename(partial, final_image, error);
  if (error) return failed(fmt::format("镜像落盘失败: {}", error.message()));
  return done;
}

}  // namespace quillfen::reinstall::image_download

#pragma once

// The installation image of the chosen target system: asked of the service, downloaded with resume,
// verified, and only then given its final name.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "cloud_client.h"
#include "json/record.h"

namespace quillfen::reinstall::image_download {

inline constexpr std::string_view kTarget = "quillfen_client::reinstall::image_download";
inline constexpr std::string_view kManifestPath = "/api/home/reinstall/image_manifest";
inline constexpr std::string_view kImagesFolderName = "images";
// Redirects followed for one transfer; each hop's address is checked like the first.
inline constexpr int kMaxRedirects = 5;
// The transfer's body is written through a buffer of this size.
inline constexpr std::size_t kTransferBufferBytes = 64 * 1024;

// The service's answer naming the image of one target system.
struct ImageManifest {
  std::string url;
  std::string sha256;  // lower-case hex; required to be a whole SHA-256 before anything is downloaded
  std::uint64_t size_bytes = 0;  // 0: no size check
  std::string name;
};

constexpr auto json_record(const ImageManifest*) {
  return json::record<ImageManifest>("ImageManifest", json::required("url", &ImageManifest::url),
                                     json::defaulted("sha256", &ImageManifest::sha256),
                                     json::defaulted("size_bytes", &ImageManifest::size_bytes),
                                     json::defaulted("name", &ImageManifest::name));
}

// The data folder's `images`; "." stands in for the per-user folder when the system has none.
std::filesystem::path images_folder();

// The lower-case hex SHA-256 of the file's content, or the system's error text.
std::expected<std::string, std::string> file_sha256_hex(const std::filesystem::path& path);

// The success message, or the failure message ("镜像下载失败：…"). Blocking.
std::expected<std::string, std::string> download_image(std::string_view hardware_id, std::string_view target_os);

// As above, with the longest wait for the connection or for the next bytes of the image.
std::expected<std::string, std::string> download_image(std::string_view hardware_id, std::string_view target_os,
                                                       std::chrono::milliseconds silence_limit);

}  // namespace quillfen::reinstall::image_download

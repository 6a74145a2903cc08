#pragma once

// The installation image of the chosen target system: asked of the service, downloaded with resume,
// verified, and only then given its final name.

#include <expected>
#include <string>
#include <string_view>

namespace quillfen::reinstall::image_download {

inline constexpr std::string_view kTarget = "quillfen_client::reinstall::image_download";

// The success message, or the failure message ("镜像下载失败：…"). Blocking.
std::expected<std::string, std::string> download_image(std::string_view hardware_id, std::string_view target_os);

}  // namespace quillfen::reinstall::image_download

#include "reinstall/image_download.h"

namespace quillfen::reinstall::image_download {

// Stand-in until the download is built.
std::expected<std::string, std::string> download_image(std::string_view, std::string_view) {
  return std::unexpected(std::string("not built"));
}

}  // namespace quillfen::reinstall::image_download

#include "platform/linux/linux.h"

namespace quillfen::platform::linux_host {

std::expected<std::string, std::string> protect(std::string_view) { return std::unexpected(std::string("not built yet")); }
std::expected<std::string, std::string> unprotect(std::string_view) {
  return std::unexpected(std::string("not built yet"));
}

}  // namespace quillfen::platform::linux_host

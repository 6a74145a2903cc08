#pragma once

#include <string_view>

namespace quillfen {

// The program's one version: shown to the page, logged at start and sent to the service.
inline constexpr std::string_view kVersion = "1.1.0";

}  // namespace quillfen

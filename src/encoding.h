#pragma once

// Byte encodings shared by the modules: lower-case hexadecimal and base64.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillfen::encoding {

std::string to_hex(std::string_view bytes);
// Lower-case hexadecimal only; nothing for an odd length or another character.
std::optional<std::string> from_hex(std::string_view hex);

// Standard base64 with padding; the error says why the text is not base64 ("not base64: …").
std::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace quillfen::encoding

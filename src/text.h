#pragma once

// Text helpers shared by the modules.

#include <string>
#include <string_view>

namespace quillfen::text {

// `text` without white space at either end, white space as Unicode counts it (a full-width blank typed with
// a Chinese input method included). Bytes that are not UTF-8 are never removed.
std::string_view trim(std::string_view text);

// Every character lower-cased as Unicode lower-cases it; bytes that are not UTF-8 are kept as they are.
std::string lower(std::string_view text);

// Whether `text` is UTF-8 throughout (no overlong forms, no surrogates, nothing cut off).
bool is_utf8(std::string_view text);

}  // namespace quillfen::text

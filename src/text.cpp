/*
 * Unicode-aware trimming, lower-casing and UTF-8 checking, each walking the text one code point at
 * a time with utf8proc_iterate, which returns the decoded point's byte length, or a value not
 * above zero for bytes that do not decode.
 */
#include "text.h"

#include <utf8proc.h>

namespace quillfen::text {

namespace {

// The length of the white-space character at the start of `text`, 0 when there is none.
std::size_t white_space_at(std::string_view text) {
  utf8proc_int32_t code = 0;
  const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                       static_cast<utf8proc_ssize_t>(text.size()), &code);
  // Undecodable bytes count as no white space, so trim stops at them.
  if (length <= 0) return 0;
  // Tab through carriage return and next line are matched by code; other blanks by their separator
  // category.
  const bool blank = (code >= 0x09 && code <= 0x0D) || code == 0x85 || [&] {
    const auto category = utf8proc_category(code);
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
  }();
  return blank ? static_cast<std::size_t>(length) : 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
  for (std::size_t n; !text.empty() && (n = white_space_at(text)) > 0;) text.remove_prefix(n);
  // Repeats until a pass removes nothing, since removing one trailing blank can expose another.
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    // A UTF-8 sequence is at most four bytes long, so a trailing blank starts within the last four.
    for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
      // Only a blank that decodes exactly to the end counts: a three-byte full-width blank matches
      // at back 3.
      if (white_space_at(text.substr(text.size() - back)) == back) {
        text.remove_suffix(back);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

bool is_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    utf8proc_int32_t code = 0;
    const auto length = utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &code);
    if (length <= 0) return false;
    at += static_cast<std::size_t>(length);
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    utf8proc_int32_t code = 0;
    const auto length = utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &code);
    if (length <= 0) {
      // A byte that does not decode is copied unchanged, and the walk moves on by one.
      out.push_back(text[at++]);
      continue;
    }
    utf8proc_uint8_t encoded[4];
    // The lower-cased point may encode to a different byte count than the original.
    const auto size = utf8proc_encode_char(utf8proc_tolower(code), encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size));
    at += static_cast<std::size_t>(length);
  }
  return out;
}

}  // namespace quillfen::text

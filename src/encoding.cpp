/*
 * Converts bytes to and from lower-case hexadecimal and decodes padded base64. The base64 text is
 * checked before OpenSSL's block decoder sees it, so each refusal carries its own reason.
 */
#include "encoding.h"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace quillfen::encoding {

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high nibble comes first: the byte 0xAF gives "af".
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0x0f];
  }
  return hex;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = nibble(hex[i]);
    const int low = nibble(hex[i + 1]);
    // Upper-case digits also fall outside the nibble table, so "AF" is refused just as "zz" is.
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  const auto refuse = [](std::string_view why) { return std::unexpected(fmt::format("not base64: {}", why)); };
  if (text.empty()) return refuse("empty");
  if (text.size() % 4 != 0) return refuse("length not a multiple of 4");
  // Padding only closes the last group, and stands for at most two of its four characters.
  const std::size_t data = text.find_last_not_of('=') + 1;  // 0 for all padding
  if (text.size() - data > 2) return refuse("too much padding");
  const auto alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  // '=' is not in the alphabet, so padding anywhere but the end fails here.
  if (!std::ranges::all_of(text.substr(0, data), alphabet)) return refuse("a character outside the alphabet");
  // Every four characters give at most three bytes, which bounds what the decoder writes into this
  // buffer.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return refuse("rejected by the decoder");
  // EVP_DecodeBlock keeps the bytes that padding stands for; drop them.
  out.resize(static_cast<std::size_t>(n) - (text.size() - data));
  return out;
}

}  // namespace quillfen::encoding

#pragma once

// Strict reading of JSON text into a value that remembers where each part stood and keeps repeated
// keys, so that record readers can refuse a key given twice and say where a reading failed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillfen::json {

inline constexpr std::size_t kMaxDepth = 128;
inline constexpr std::size_t kUnknownOffset = std::numeric_limits<std::size_t>::max();

struct Value {
  enum class Type { Null, Boolean, Negative, Unsigned, Float, String, Array, Object };

  Type type = Type::Null;
  bool boolean = false;
  std::int64_t negative = 0;    // an integer lexeme below zero
  std::uint64_t unsigned_ = 0;  // an integer lexeme of zero or more
  double number = 0;            // a lexeme with a fraction or an exponent
  std::string text;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;  // in the order given, repeated keys kept
  std::size_t offset = kUnknownOffset;      // where the value ends (scalars) or begins (arrays, objects)
  std::size_t end_offset = kUnknownOffset;  // arrays and objects: where they end
};

// A failure, with the place in the text where it happened when it was read from text.
struct Error {
  std::string message;
  std::size_t offset = kUnknownOffset;
};

// Reads exactly one JSON value; only white space may follow it. Nesting deeper than kMaxDepth fails.
std::expected<Value, Error> parse(std::string_view text);

// The same value from an already parsed document (no places, no repeated keys).
std::expected<Value, Error> from_document(const nlohmann::ordered_json& document);
nlohmann::ordered_json to_document(const Value& value);

// "{message} at line {line} column {column}" when the error has a place in `text`, else the message.
std::string describe(const Error& error, std::string_view text);

}  // namespace quillfen::json

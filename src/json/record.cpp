/*
 * Builds the wording of type errors for record reading. found describes a parsed Value by its
 * kind: scalars include the value itself, while containers are named only "sequence" or "map".
 * invalid_type pairs that description with the expected kind and the value's offset.
 */
#include "json/record.h"

namespace quillfen::json::detail {

std::string found(const Value& value) {
  switch (value.type) {
    case Value::Type::Null: return "null";
    case Value::Type::Boolean: return fmt::format("boolean `{}`", value.boolean);
    case Value::Type::Negative: return fmt::format("integer `{}`", value.negative);
    case Value::Type::Unsigned: return fmt::format("integer `{}`", value.unsigned_);
    // Floats go through the JSON dump so they print as they would in JSON text.
    case Value::Type::Float: return fmt::format("floating point `{}`", Any(value.number).dump());
    // Strings pass through compact, so quotes and control characters show escaped.
    case Value::Type::String: return fmt::format("string {}", compact(Any(value.text)));
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return "value";
}

Error invalid_type(const Value& value, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", found(value), expected), value.offset};
}

}  // namespace quillfen::json::detail

namespace quillfen::json {

std::string compact(const Any& value) { return value.dump(-1, ' ', false, Any::error_handler_t::replace); }

// A document that cannot be converted (binary content, or nesting past the limit) still gives a
// message, just without a description of the value found.
std::string invalid_type_text(const Any& value, std::string_view expected) {
  auto converted = from_document(value);
  return converted ? detail::invalid_type(*converted, expected).message
                   : fmt::format("invalid type, expected {}", expected);
}

}  // namespace quillfen::json

/*
 * Parses JSON text into Value trees that record where each value sits, converts between Value and
 * nlohmann documents, and turns an error offset into a line and column. parse runs nlohmann's SAX
 * parser over CountingIterator, which writes its position into a cursor shared with Builder, so
 * each callback knows how far the text has been read. Builder keeps a stack of open containers,
 * puts each value into the current slot, keeps repeated keys as separate members and stops at
 * kMaxDepth. convert builds Values without setting offsets; describe uses the offsets that parse
 * records.
 */
#include "json/value.h"

#include <cctype>
#include <iterator>

#include <fmt/format.h>

namespace quillfen::json {

namespace {

// Walks the text for the parser and tells the reader how far the parser has read.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, const char** cursor) : at_(at), cursor_(cursor) {}

  // Each advance publishes the new position through cursor_; the end iterator is built without a
  // cursor and is only compared against.
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    if (cursor_ != nullptr) *cursor_ = at_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  // Equality compares positions only, so the parser stops when the reading iterator reaches last.
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char** cursor_ = nullptr;
};

// Builds a Value with places and repeated keys, and enforces the nesting limit.
class Builder final : public nlohmann::json_sax<nlohmann::ordered_json> {
 public:
  Builder(const char* begin, const char** cursor) : begin_(begin), cursor_(cursor) {}

  bool null() override { return scalar(Value{}); }
  bool boolean(bool value) override {
    Value v;
    v.type = Value::Type::Boolean;
    v.boolean = value;
    return scalar(std::move(v));
  }
  bool number_integer(number_integer_t value) override {
    Value v;
    v.type = Value::Type::Negative;
    v.negative = value;
    return number(std::move(v));
  }
  bool number_unsigned(number_unsigned_t value) override {
    Value v;
    v.type = Value::Type::Unsigned;
    v.unsigned_ = value;
    return number(std::move(v));
  }
  bool number_float(number_float_t value, const string_t&) override {
    Value v;
    v.type = Value::Type::Float;
    v.number = value;
    return number(std::move(v));
  }
  bool string(string_t& value) override {
    Value v;
    v.type = Value::Type::String;
    v.text = std::move(value);
    return scalar(std::move(v));
  }
  // Returning false stops the parse, because Value has no binary type.
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Value::Type::Object); }
  bool key(string_t& key) override {
    // Each key appends a new member even if the key was seen before, so duplicates survive for
    // record reading to refuse; the value that follows fills members.back().
    stack_.back()->members.emplace_back(std::move(key), Value{});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Type::Array); }
  bool end_array() override { return close(); }

  // Only the first error is kept. An error after the root value is complete (done_) is reported as
  // "trailing characters", e.g. "{} x" fails at the x.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override {
    if (!error_) {
      std::string_view message = error.what();
      // Keep the parser's own words after its prefix ("[json.exception…] parse error at …: ").
      if (const auto colon = message.find(": "); colon != std::string_view::npos) message.remove_prefix(colon + 2);
      const bool complete = done_;
      error_ = Error{complete ? std::string("trailing characters") : std::string(message), position};
    }
    return false;
  }

  Value take() { return std::move(root_); }
  const std::optional<Error>& error() const { return error_; }

 private:
  // The offset of the parser's position, taken from the cursor that CountingIterator updates.
  std::size_t here() const { return static_cast<std::size_t>(*cursor_ - begin_); }

  // Where the next value goes: the root when nothing is open, a new element in an open array, or
  // the member just created by key in an open object.
  Value* slot() {
    if (stack_.empty()) return &root_;
    Value& parent = *stack_.back();
    if (parent.type == Value::Type::Array) return &parent.items.emplace_back();
    return &parent.members.back().second;
  }

  bool scalar(Value value) { return place(std::move(value), here()); }

  // The parser sees where a number ends only by reading the character after it, unless the text ends
  // there; the number's place is before that character. A number ends with a digit, and in valid text
  // the character after it never is one.
  bool number(Value value) {
    // For "[12,3]" the parser has already read the comma when it reports 12, so here() is 4 and
    // the character before the cursor is ',', which gives offset 3. For the text "12" nothing is
    // read past the end, so here() is 2, the previous character '2' is a digit, and the offset
    // stays 2. Either way the offset falls just after the number, as for other scalars. The here()
    // > 0 test keeps the lookback inside the text.
    const bool read_past = here() > 0 && !std::isdigit(static_cast<unsigned char>((*cursor_)[-1]));
    return place(std::move(value), read_past ? here() - 1 : here());
  }

  bool place(Value value, std::size_t offset) {
    value.offset = offset;
    *slot() = std::move(value);
    // Once a value lands at the root, done_ is set, so any later parse error reads as trailing
    // characters.
    if (stack_.empty()) done_ = true;
    return true;
  }

  bool open(Value::Type type) {
    // The stack depth counts open containers; with kMaxDepth already open, one more object or
    // array fails at its opening offset.
    if (stack_.size() >= kMaxDepth) {
      error_ = Error{"recursion limit exceeded", here()};
      return false;
    }
    Value* target = slot();
    target->type = type;
    // Containers take the offset just past their opening bracket; close gives them end_offset just
    // past the closing one.
    target->offset = here();
    stack_.push_back(target);
    return true;
  }

  bool close() {
    stack_.back()->end_offset = here();
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  const char* begin_;
  const char** cursor_;
  Value root_;
  std::vector<Value*> stack_;
  bool done_ = false;
  std::optional<Error> error_;
};

// The depth limit matches Builder's: both allow kMaxDepth nested containers, counting the root as
// depth 0.
std::expected<Value, Error> convert(const nlohmann::ordered_json& document, std::size_t depth) {
  Value value;
  using Type = nlohmann::ordered_json::value_t;
  switch (document.type()) {
    case Type::null:
    // A discarded value reads as null.
    case Type::discarded: break;
    case Type::boolean:
      value.type = Value::Type::Boolean;
      value.boolean = document.get<bool>();
      break;
    case Type::number_integer:
      // Non-negative signed integers become Unsigned, the same split the parser makes, so a
      // number's sign alone decides its type.
      if (document.get<std::int64_t>() >= 0) {
        value.type = Value::Type::Unsigned;
        value.unsigned_ = document.get<std::uint64_t>();
      } else {
        value.type = Value::Type::Negative;
        value.negative = document.get<std::int64_t>();
      }
      break;
    case Type::number_unsigned:
      value.type = Value::Type::Unsigned;
      value.unsigned_ = document.get<std::uint64_t>();
      break;
    case Type::number_float:
      value.type = Value::Type::Float;
      value.number = document.get<double>();
      break;
    case Type::string:
      value.type = Value::Type::String;
      value.text = document.get<std::string>();
      break;
    // Binary content has no JSON text form, so it is refused.
    case Type::binary: return std::unexpected(Error{"invalid type: byte array"});
    case Type::array:
    case Type::object: {
      if (depth >= kMaxDepth) return std::unexpected(Error{"recursion limit exceeded"});
      const bool array = document.is_array();
      value.type = array ? Value::Type::Array : Value::Type::Object;
      for (auto it = document.begin(); it != document.end(); ++it) {
        auto item = convert(*it, depth + 1);
        if (!item) return item;
        if (array) {
          value.items.push_back(std::move(*item));
        } else {
          value.members.emplace_back(it.key(), std::move(*item));
        }
      }
      break;
    }
  }
  return value;
}

}  // namespace

std::expected<Value, Error> parse(std::string_view text) {
  const char* cursor = text.data();
  Builder builder(text.data(), &cursor);
  const CountingIterator first(text.data(), &cursor);
  const CountingIterator last(text.data() + text.size(), nullptr);
  // In strict mode, text after the root value is an error, which Builder words as trailing
  // characters.
  const bool ok = nlohmann::ordered_json::sax_parse(first, last, &builder, nlohmann::ordered_json::input_format_t::json,
                                                    /*strict=*/true);
  if (!ok || builder.error()) {
    // When the parser fails and Builder has recorded no error, the cursor's position gives the
    // offset.
    return std::unexpected(builder.error().value_or(Error{"invalid JSON", static_cast<std::size_t>(cursor - text.data())}));
  }
  return builder.take();
}

std::expected<Value, Error> from_document(const nlohmann::ordered_json& document) { return convert(document, 0); }

nlohmann::ordered_json to_document(const Value& value) {
  switch (value.type) {
    case Value::Type::Null: return nullptr;
    case Value::Type::Boolean: return value.boolean;
    case Value::Type::Negative: return value.negative;
    case Value::Type::Unsigned: return value.unsigned_;
    case Value::Type::Float: return value.number;
    case Value::Type::String: return value.text;
    case Value::Type::Array: {
      auto array = nlohmann::ordered_json::array();
      for (const auto& item : value.items) array.push_back(to_document(item));
      return array;
    }
    case Value::Type::Object: {
      auto object = nlohmann::ordered_json::object();
      // object[key] keeps only the last of repeated keys, so a Value with duplicate members loses
      // the earlier ones here.
      for (const auto& [key, member] : value.members) object[key] = to_document(member);
      return object;
    }
  }
  return nullptr;
}

std::string describe(const Error& error, std::string_view text) {
  if (error.offset == kUnknownOffset) return error.message;
  std::size_t line = 1;
  std::size_t column = 0;
  const std::size_t end = std::min(error.offset, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("{} at line {} column {}", error.message, line, column);
}

}  // namespace quillfen::json

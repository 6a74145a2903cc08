#pragma once

// Records: plain structs whose JSON form is declared once, next to the struct, as a list of fields.
// Reading follows one set of rules for every record (cloud answers and state files alike):
//   - required: the key must be there with a value of its kind ("missing field `k`"); null is refused;
//   - optional (a std::optional member): absent or null give none, written back as null;
//   - defaulted: absent keeps the member's initial value; null is refused;
//   - unknown keys are ignored; a known key given twice is refused ("duplicate field `k`");
//   - an integer kind takes only integer lexemes in its range; a float kind takes any number;
//   - where a reader accepts it (`read_either_form`), a record may also come as an array of its fields'
//     values in declaration order.
// Writing gives every field in declaration order.
//
// A record is declared with a function found by argument-dependent lookup:
//
//   struct RefreshResponse { std::string device_token; std::int64_t expires_in_days = 30; };
//   constexpr auto json_record(const RefreshResponse*) {
//     return json::record<RefreshResponse>("RefreshResponse", json::required("device_token", &RefreshResponse::device_token),
//                                          json::defaulted("expires_in_days", &RefreshResponse::expires_in_days));
//   }
//
// Kinds by member type: std::string (text), std::uint32_t, std::uint64_t, std::int64_t, float, double, bool,
// std::vector<X> (list), another record, json::Any (any JSON value, kept as received) and
// std::map<std::string, std::uint32_t>, std::map<std::string, X> (an object whose members are all of one kind).

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/value.h"

namespace quillfen::json {

using Any = nlohmann::ordered_json;

enum class Presence { Required, Optional, Defaulted };

template <class Owner, class Member>
struct Field {
  std::string_view key;
  Member Owner::*member;
  Presence presence;
};

template <class Owner, class Member>
constexpr Field<Owner, Member> required(std::string_view key, Member Owner::*member) {
  return {key, member, Presence::Required};
}
template <class Owner, class Member>
constexpr Field<Owner, std::optional<Member>> optional(std::string_view key, std::optional<Member> Owner::*member) {
  return {key, member, Presence::Optional};
}
template <class Owner, class Member>
constexpr Field<Owner, Member> defaulted(std::string_view key, Member Owner::*member) {
  return {key, member, Presence::Defaulted};
}

template <class Owner, class... Members>
struct RecordSpec {
  std::string_view name;
  std::tuple<Field<Owner, Members>...> fields;
};

template <class Owner, class... Members>
constexpr RecordSpec<Owner, Members...> record(std::string_view name, Field<Owner, Members>... fields) {
  return {name, std::tuple<Field<Owner, Members>...>(fields...)};
}

template <class T>
concept Record = requires(const T* tag) { json_record(tag); };

// Enumerations written as names: `json_enum_names(const E*)`, found by argument-dependent lookup, gives the
// names in the order of the values, which must run 0, 1, 2, ...
template <class T>
concept Enumeration = std::is_enum_v<T> && requires(const T* tag) { json_enum_names(tag); };

namespace detail {

template <class T>
struct OptionalOf {
  static constexpr bool value = false;
};
template <class T>
struct OptionalOf<std::optional<T>> {
  static constexpr bool value = true;
  using type = T;
};

std::string found(const Value& value);
Error invalid_type(const Value& value, std::string_view expected);

template <class T>
struct Kind;

template <>
struct Kind<std::string> {
  static std::string expected() { return "a string"; }
  static std::expected<void, Error> read(const Value& value, std::string& out) {
    if (value.type != Value::Type::String) return std::unexpected(invalid_type(value, expected()));
    out = value.text;
    return {};
  }
  static Any write(const std::string& value) { return value; }
};

template <class Int>
  requires(std::integral<Int> && !std::same_as<Int, bool>)
struct IntegerKind {
  static std::string expected() { return fmt::format("{}{}", std::is_signed_v<Int> ? 'i' : 'u', sizeof(Int) * 8); }
  static std::expected<void, Error> read(const Value& value, Int& out) {
    const auto out_of_range = [&](auto n) {
      return std::unexpected(Error{fmt::format("invalid value: integer `{}`, expected {}", n, expected()), value.offset});
    };
    if (value.type == Value::Type::Unsigned) {
      if (value.unsigned_ > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
        return out_of_range(value.unsigned_);
      }
      out = static_cast<Int>(value.unsigned_);
      return {};
    }
    if (value.type == Value::Type::Negative) {
      if (!std::is_signed_v<Int> || value.negative < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
        return out_of_range(value.negative);
      }
      out = static_cast<Int>(value.negative);
      return {};
    }
    return std::unexpected(invalid_type(value, expected()));
  }
  static Any write(Int value) { return value; }
};

template <>
struct Kind<std::uint8_t> : IntegerKind<std::uint8_t> {};
template <>
struct Kind<std::uint32_t> : IntegerKind<std::uint32_t> {};
template <>
struct Kind<std::uint64_t> : IntegerKind<std::uint64_t> {};
template <>
struct Kind<std::int64_t> : IntegerKind<std::int64_t> {};

template <class Float>
struct FloatKind {
  static std::string expected() { return sizeof(Float) == 4 ? "f32" : "f64"; }
  static std::expected<void, Error> read(const Value& value, Float& out) {
    switch (value.type) {
      case Value::Type::Float: out = static_cast<Float>(value.number); return {};
      case Value::Type::Unsigned: out = static_cast<Float>(value.unsigned_); return {};
      case Value::Type::Negative: out = static_cast<Float>(value.negative); return {};
      default: return std::unexpected(invalid_type(value, expected()));
    }
  }
};

template <>
struct Kind<double> : FloatKind<double> {
  static Any write(double value) { return value; }
};

// A 32-bit float is written as the shortest decimal that reads back to the same 32-bit value.
template <>
struct Kind<float> : FloatKind<float> {
  static Any write(float value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    double shortest = 0;
    std::from_chars(text, result.ptr, shortest);
    return shortest;
  }
};

template <>
struct Kind<bool> {
  static std::string expected() { return "a boolean"; }
  static std::expected<void, Error> read(const Value& value, bool& out) {
    if (value.type != Value::Type::Boolean) return std::unexpected(invalid_type(value, expected()));
    out = value.boolean;
    return {};
  }
  static Any write(bool value) { return value; }
};

template <Enumeration E>
struct Kind<E> {
  static constexpr auto names = json_enum_names(static_cast<const E*>(nullptr));

  static std::string expected() {
    std::string list;
    for (const auto name : names) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", name);
    return fmt::format("one of {}", list);
  }
  static std::expected<void, Error> read(const Value& value, E& out) {
    if (value.type != Value::Type::String) return std::unexpected(invalid_type(value, "a string"));
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == value.text) {
        out = static_cast<E>(i);
        return {};
      }
    }
    return std::unexpected(Error{fmt::format("unknown variant `{}`, expected {}", value.text, expected()), value.offset});
  }
  static Any write(E value) { return std::string(names[static_cast<std::size_t>(value)]); }
};

template <>
struct Kind<Any> {
  static std::expected<void, Error> read(const Value& value, Any& out) {
    out = to_document(value);
    return {};
  }
  static Any write(const Any& value) { return value; }
};

template <>
struct Kind<std::map<std::string, std::uint32_t>> {
  static std::string expected() { return "a map"; }
  static std::expected<void, Error> read(const Value& value, std::map<std::string, std::uint32_t>& out) {
    if (value.type != Value::Type::Object) return std::unexpected(invalid_type(value, expected()));
    out.clear();
    for (const auto& [key, member] : value.members) {
      std::uint32_t number = 0;
      if (auto read = Kind<std::uint32_t>::read(member, number); !read) return read;
      out[key] = number;
    }
    return {};
  }
  static Any write(const std::map<std::string, std::uint32_t>& value) {
    auto object = Any::object();
    for (const auto& [key, number] : value) object[key] = number;
    return object;
  }
};

template <class Item>
struct Kind<std::map<std::string, Item>> {
  static std::string expected() { return "a map"; }
  static std::expected<void, Error> read(const Value& value, std::map<std::string, Item>& out) {
    if (value.type != Value::Type::Object) return std::unexpected(invalid_type(value, expected()));
    out.clear();
    for (const auto& [key, member] : value.members) {
      Item item{};
      if (auto read = Kind<Item>::read(member, item); !read) return read;
      out[key] = std::move(item);
    }
    return {};
  }
  static Any write(const std::map<std::string, Item>& value) {
    auto object = Any::object();
    for (const auto& [key, item] : value) object[key] = Kind<Item>::write(item);
    return object;
  }
};

template <class Item>
struct Kind<std::vector<Item>> {
  static std::string expected() { return "a sequence"; }
  static std::expected<void, Error> read(const Value& value, std::vector<Item>& out) {
    if (value.type != Value::Type::Array) return std::unexpected(invalid_type(value, expected()));
    out.clear();
    out.reserve(value.items.size());
    for (const auto& item : value.items) {
      if (auto read = Kind<Item>::read(item, out.emplace_back()); !read) return read;
    }
    return {};
  }
  static Any write(const std::vector<Item>& value) {
    auto array = Any::array();
    for (const auto& item : value) array.push_back(Kind<Item>::write(item));
    return array;
  }
};

template <Record T>
struct Kind<T> {
  static constexpr auto spec = json_record(static_cast<const T*>(nullptr));

  static std::string expected() { return fmt::format("struct {}", spec.name); }

  static std::expected<void, Error> read(const Value& value, T& out) {
    if (value.type != Value::Type::Object) return std::unexpected(invalid_type(value, expected()));
    constexpr std::size_t count = std::tuple_size_v<decltype(spec.fields)>;
    bool seen[count > 0 ? count : 1] = {};
    for (const auto& [key, member] : value.members) {
      std::expected<void, Error> result;
      bool known = false;
      std::size_t index = 0;
      const auto try_field = [&](const auto& field) {
        const std::size_t i = index++;
        if (known || key != field.key) return;
        known = true;
        if (seen[i]) {
          result = std::unexpected(Error{fmt::format("duplicate field `{}`", field.key), member.offset});
        } else {
          seen[i] = true;
          result = read_field(field, member, out);
        }
      };
      std::apply([&](const auto&... field) { (try_field(field), ...); }, spec.fields);
      if (!result) return result;
    }
    // Absent fields keep their initial value; the first absent required one, in declaration order, fails.
    std::expected<void, Error> result;
    std::size_t index = 0;
    const auto check_present = [&](const auto& field) {
      const std::size_t i = index++;
      if (result && !seen[i] && field.presence == Presence::Required) {
        result = std::unexpected(Error{fmt::format("missing field `{}`", field.key), value.end_offset});
      }
    };
    std::apply([&](const auto&... field) { (check_present(field), ...); }, spec.fields);
    return result;
  }

  template <class Member>
  static std::expected<void, Error> read_field(const Field<T, Member>& field, const Value& value, T& out) {
    if constexpr (OptionalOf<Member>::value) {
      if (value.type == Value::Type::Null) {
        out.*field.member = std::nullopt;
        return {};
      }
      typename OptionalOf<Member>::type inner{};
      if (auto read = Kind<typename OptionalOf<Member>::type>::read(value, inner); !read) return read;
      out.*field.member = std::move(inner);
      return {};
    } else {
      return Kind<Member>::read(value, out.*field.member);
    }
  }

  static Any write(const T& value) {
    auto object = Any::object();
    std::apply(
        [&](const auto&... field) { ((object[std::string(field.key)] = write_member(value.*field.member)), ...); },
        spec.fields);
    return object;
  }

  template <class Member>
  static Any write_member(const Member& member) {
    if constexpr (OptionalOf<Member>::value) {
      return member ? Kind<typename OptionalOf<Member>::type>::write(*member) : Any(nullptr);
    } else {
      return Kind<Member>::write(member);
    }
  }
};

// The array form of a record: its fields' values in declaration order. Fields left off the end read as
// absent, so only those after the last required field may be left off.
template <Record T>
std::expected<void, Error> read_array_form(const Value& value, T& out) {
  constexpr auto& spec = Kind<T>::spec;
  constexpr std::size_t count = std::tuple_size_v<decltype(spec.fields)>;
  if (value.items.size() > count) return std::unexpected(Error{"trailing characters", value.items[count].offset});
  std::size_t needed = 0;
  std::size_t index = 0;
  std::apply([&](const auto&... field) { ((++index, needed = field.presence == Presence::Required ? index : needed), ...); },
             spec.fields);
  if (value.items.size() < needed) {
    return std::unexpected(Error{
        fmt::format("invalid length {}, expected struct {} with {} elements", value.items.size(), spec.name, count),
        value.end_offset});
  }
  const auto keys = std::apply([](const auto&... field) { return std::array<std::string_view, count>{field.key...}; },
                               spec.fields);
  Value object{.type = Value::Type::Object, .offset = value.offset, .end_offset = value.end_offset};
  for (std::size_t i = 0; i < value.items.size(); ++i) object.members.emplace_back(std::string(keys[i]), value.items[i]);
  return Kind<T>::read(object, out);
}

}  // namespace detail

// Reads a record (or a list of records, or any kind) from JSON text. Errors name their place:
// "{message} at line {line} column {column}".
template <class T>
std::expected<T, std::string> read(std::string_view text) {
  auto value = parse(text);
  if (!value) return std::unexpected(describe(value.error(), text));
  T out{};
  if (auto result = detail::Kind<T>::read(*value, out); !result) return std::unexpected(describe(result.error(), text));
  return out;
}

// Reads from a document parsed earlier; its errors carry no place.
template <class T>
std::expected<T, std::string> read_document(const Any& document) {
  auto value = from_document(document);
  if (!value) return std::unexpected(value.error().message);
  T out{};
  if (auto result = detail::Kind<T>::read(*value, out); !result) return std::unexpected(result.error().message);
  return out;
}

// Reads a record given either as an object or in its array form (the fields' values in declaration order,
// trailing fields that are not required left off at will); any other value fails.
template <Record T>
std::expected<T, Error> read_either_form(const Value& value) {
  T out{};
  auto result = value.type == Value::Type::Array ? detail::read_array_form(value, out) : detail::Kind<T>::read(value, out);
  if (!result) return std::unexpected(std::move(result.error()));
  return out;
}

template <Record T>
std::expected<T, std::string> read_document_either_form(const Any& document) {
  auto value = from_document(document);
  if (!value) return std::unexpected(value.error().message);
  auto out = read_either_form<T>(*value);
  if (!out) return std::unexpected(std::move(out.error().message));
  return std::move(*out);
}

// The words a reading failure uses for a value of the wrong type:
// "invalid type: {what the value is}, expected {expected}".
std::string invalid_type_text(const Any& value, std::string_view expected);

// The JSON form: every field, in declaration order, none written as null.
template <class T>
Any write(const T& value) {
  return detail::Kind<T>::write(value);
}

// One line of JSON text; text that is not valid UTF-8 is written with replacement characters, never thrown.
std::string compact(const Any& value);

// The form of state files: two-space indentation, no final newline.
template <class T>
std::string write_pretty(const T& value) {
  return write(value).dump(2, ' ', false, Any::error_handler_t::replace);
}

}  // namespace quillfen::json

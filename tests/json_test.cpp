/*
 * Table-driven tests for a JSON record library, checking how each member kind is read and written
 * back and which inputs are refused. Each record type gets a `json_record` overload that lists its
 * members as required, optional or defaulted, and the tests rely on that list's order for the
 * written key order. The `through` and `written` helpers run `json::read` followed by
 * `json::write(...).dump()`. Either helper yields the compact text or the error message, and
 * `expect_outcome` then checks that result. Further tests cover `json::read_document` on parsed
 * `json::Any` values, the depth limit, error positions, pretty output and read-after-write round
 * trips.
 */
#include <array>
#include "json/record.h"

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace quillfen {
namespace {

// ---- Records used by the tests ----

struct Badge {
  std::string label;         // required
  std::uint32_t weight = 0;  // defaulted

  // Profile's defaulted equality compares its Badge members through this operator, which the
  // round-trip test needs.
  bool operator==(const Badge&) const = default;
};

// The pointer parameter is never dereferenced; it only selects this overload for Badge. The
// argument order sets the written key order, so `{"weight":5,"label":"x"}` is written back as
// `{"label":"x","weight":5}`.
constexpr auto json_record(const Badge*) {
  return json::record<Badge>("Badge", json::required("label", &Badge::label),
                             json::defaulted("weight", &Badge::weight));
}

// Shade values are read and written by the names listed in the next function.
enum class Shade { light, dark };

// The names must stay in enumerator order, one per enumerator. A refused name lists them in this
// order ("expected one of `light`, `dark`"), and matching is case-sensitive, so "Dark" is refused.
constexpr std::array<std::string_view, 2> json_enum_names(const Shade*) { return {"light", "dark"}; }

// One field "v" of one kind: optional when the member is a std::optional, required otherwise.
template <class T>
struct Box {
  // Value-initialized so that a default Box holds zero, false or an empty value rather than an
  // indeterminate one.
  T v{};
};

// Trait that picks optional presence for Box members of type std::optional and required presence
// for every other type.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
constexpr auto json_record(const Box<T>*) {
  // `if constexpr` is needed because the two branches build different record descriptions. Only
  // the taken branch is instantiated, so the deduced return type stays consistent.
  if constexpr (IsOptional<T>::value) {
    return json::record<Box<T>>("Box", json::optional("v", &Box<T>::v));
  } else {
    return json::record<Box<T>>("Box", json::required("v", &Box<T>::v));
  }
}

// Every presence; the defaulted members are left without initializers except one.
struct Account {
  std::string id;                       // required
  std::uint32_t level;                  // required
  std::optional<std::string> nickname;  // optional
  std::optional<Badge> badge;           // optional nested record
  // The presence tests expect an absent value to be written as 30, so this initializer survives a
  // read that omits the key.
  std::int64_t expires_in_days = 30;    // defaulted, explicit initializer
  // No initializer, yet an absent "verified" is expected to be written as false, as are `quota`
  // (0), `history` ([]) and `motto` ("").
  bool verified;                        // defaulted
  std::vector<std::uint32_t> history;   // defaulted
  std::string motto;                    // defaulted
  std::uint64_t quota;                  // defaulted
};

// Two members are required, two optional and five defaulted. Reading `{}` therefore reports `id`
// first, because missing required members are reported in the order listed here.
constexpr auto json_record(const Account*) {
  return json::record<Account>("Account", json::required("id", &Account::id), json::required("level", &Account::level),
                               json::optional("nickname", &Account::nickname), json::optional("badge", &Account::badge),
                               json::defaulted("expires_in_days", &Account::expires_in_days),
                               json::defaulted("verified", &Account::verified),
                               json::defaulted("history", &Account::history), json::defaulted("motto", &Account::motto),
                               json::defaulted("quota", &Account::quota));
}

// Nothing required.
struct Settings {
  // Reading "{}" keeps 3, but an explicit `"retries":null` is refused even though the member is
  // defaulted.
  std::uint32_t retries = 3;
  std::optional<std::string> proxy;
  std::map<std::string, std::uint32_t> limits;
};

constexpr auto json_record(const Settings*) {
  return json::record<Settings>("Settings", json::defaulted("retries", &Settings::retries),
                                json::optional("proxy", &Settings::proxy),
                                json::defaulted("limits", &Settings::limits));
}

// Every kind; keys deliberately not in alphabetical order.
struct Profile {
  std::string name;
  std::uint32_t visits = 0;
  std::uint64_t bytes = 0;
  std::int64_t balance = 0;
  float ratio = 0;
  double score = 0;
  bool active = false;
  std::vector<std::string> tags;
  Badge badge;
  std::optional<Badge> spare;
  std::optional<std::vector<std::uint32_t>> history;
  // Holds any JSON value and writes objects with their keys in the order they were read. A null
  // here is still accepted although the member is required (see the round-trip test).
  json::Any extra;
  // Written with keys sorted, unlike `extra`: `{"x":1,"a":...}` comes out as `{"a":...,"x":1}`.
  std::map<std::string, std::uint32_t> counters;

  // Used by the round-trip test, so every member type, json::Any included, must support ==.
  bool operator==(const Profile&) const = default;
};

// Members are listed in declaration order, which is the key order the write tests expect.
constexpr auto json_record(const Profile*) {
  return json::record<Profile>("Profile", json::required("name", &Profile::name),
                               json::required("visits", &Profile::visits), json::required("bytes", &Profile::bytes),
                               json::required("balance", &Profile::balance), json::required("ratio", &Profile::ratio),
                               json::required("score", &Profile::score), json::required("active", &Profile::active),
                               json::required("tags", &Profile::tags), json::required("badge", &Profile::badge),
                               json::optional("spare", &Profile::spare), json::optional("history", &Profile::history),
                               json::required("extra", &Profile::extra),
                               json::required("counters", &Profile::counters));
}

// ---- Helpers ----

// Reads {"v": lexeme} as Box<T>; gives the written form of "v", or the error.
template <class T>
std::expected<std::string, std::string> through(std::string_view lexeme) {
  // Wrapping the lexeme as `{"v": ...}` reads it as a record field, so it sits one level deeper.
  // For that reason the depth tests pass 127 arrays through this helper to reach 128. An error is
  // passed on unchanged, with its position counted in the wrapped text.
  const auto box = json::read<Box<T>>(std::string(R"({"v":)") + std::string(lexeme) + "}");
  if (!box) return std::unexpected(box.error());
  // Only the value under "v" is dumped, so the expected text in the tables is just the lexeme's
  // written form.
  return json::write(*box).at("v").dump();
}
using Through = std::expected<std::string, std::string> (*)(std::string_view);

// Reads text as T; gives the written form, or the error.
template <class T>
std::expected<std::string, std::string> written(std::string_view text) {
  // Reads the text as the top-level value. The shape-of-text tests use this to check trailing
  // characters and depth without a wrapping record.
  const auto value = json::read<T>(text);
  if (!value) return std::unexpected(value.error());
  return json::write(*value).dump();
}
using Reader = std::expected<std::string, std::string> (*)(std::string_view);

// An accepted row expects `want` as the written form; a refused row expects an error starting with
// `want` and then naming its place.
struct Outcome {
  // True when the row expects the text to be read; false when it expects an error.
  bool ok;
  // The whole compact written form when accepted; the error message without its position when
  // refused.
  std::string want;
};
Outcome gives(std::string written) { return {true, std::move(written)}; }
Outcome fails(std::string message) { return {false, std::move(message)}; }

// ASSERT macros in a void helper return only from the helper, so one failing row stops its own
// checks but the test's loop continues.
void expect_outcome(const std::expected<std::string, std::string>& got, const Outcome& outcome,
                    const std::string& label) {
  if (outcome.ok) {
    // Streamed text is evaluated only on failure, so `got.error()` is read only when `got` holds
    // an error. The same holds for `*got` on the refusal branch.
    ASSERT_TRUE(got.has_value()) << label << ": " << got.error();
    EXPECT_EQ(*got, outcome.want) << label;
  } else {
    ASSERT_FALSE(got.has_value()) << label << " was accepted as " << *got;
    EXPECT_TRUE(got.error().starts_with(outcome.want + " at line ")) << label << ": " << got.error();
  }
}

// nested_arrays(3) gives "[[[]]]", three levels deep; the depth cases below count levels this way.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The smallest text an Account accepts: only the two required members.
constexpr std::string_view kMinimalAccount = R"({"id":"a","level":1})";
// Every member of the record appears in its listed order: absent optionals as null and absent
// defaulted members at their initial values.
constexpr std::string_view kMinimalAccountWritten =
    R"({"id":"a","level":1,"nickname":null,"badge":null,"expires_in_days":30,"verified":false,"history":[],"motto":"","quota":0})";

// ---- Kinds ----

TEST(JsonKinds, EachKindReadsItsValuesAndWritesThemBack) {
  struct Case {
    const char* kind;
    Through through;
    std::string_view lexeme;
    Outcome outcome;
  };
  // Floats are written as their shortest round-tripping decimal, with ".0" on whole numbers. A
  // float cannot hold 16777217 (2^24+1), so it rounds to 16777216.0, while a double keeps it.
  // Scalar refusals name the found JSON type and the expected kind.
  const Case cases[] = {
      {"text", through<std::string>, R"("plain")", gives(R"("plain")")},
      {"text", through<std::string>, R"("a\"b\\c\u00e9\n")", gives("\"a\\\"b\\\\c\xC3\xA9\\n\"")},
      {"text", through<std::string>, "1", fails("invalid type: integer `1`, expected a string")},
      {"text", through<std::string>, "null", fails("invalid type: null, expected a string")},
      {"enum", through<Shade>, R"("dark")", gives(R"("dark")")},
      {"enum", through<Shade>, R"("Dark")", fails("unknown variant `Dark`, expected one of `light`, `dark`")},
      {"enum", through<Shade>, "1", fails("invalid type: integer `1`, expected a string")},
      {"uint32", through<std::uint32_t>, "0", gives("0")},
      {"uint32", through<std::uint32_t>, "4294967295", gives("4294967295")},
      {"uint32", through<std::uint32_t>, R"("7")", fails(R"(invalid type: string "7", expected u32)")},
      {"uint64", through<std::uint64_t>, "18446744073709551615", gives("18446744073709551615")},
      {"uint64", through<std::uint64_t>, "true", fails("invalid type: boolean `true`, expected u64")},
      {"int64", through<std::int64_t>, "-9223372036854775808", gives("-9223372036854775808")},
      {"int64", through<std::int64_t>, "9223372036854775807", gives("9223372036854775807")},
      {"int64", through<std::int64_t>, "[]", fails("invalid type: sequence, expected i64")},
      // Single precision: kept as a 32-bit value, written as its shortest decimal.
      {"float32", through<float>, "0.1", gives("0.1")},
      {"float32", through<float>, "3", gives("3.0")},
      {"float32", through<float>, "3.0", gives("3.0")},
      {"float32", through<float>, "-2.5E2", gives("-250.0")},
      {"float32", through<float>, "0.001", gives("0.001")},
      {"float32", through<float>, "0.333333333333", gives("0.33333334")},
      {"float32", through<float>, "16777217", gives("16777216.0")},
      {"float32", through<float>, "3.4028235e38", gives("3.4028235e+38")},
      {"float32", through<float>, R"("1.5")", fails(R"(invalid type: string "1.5", expected f32)")},
      {"float64", through<double>, "0.1", gives("0.1")},
      {"float64", through<double>, "30", gives("30.0")},
      {"float64", through<double>, "-7", gives("-7.0")},
      {"float64", through<double>, "0.30000000000000004", gives("0.30000000000000004")},
      {"float64", through<double>, "16777217", gives("16777217.0")},
      {"float64", through<double>, "1e300", gives("1e+300")},
      {"float64", through<double>, "null", fails("invalid type: null, expected f64")},
      {"bool", through<bool>, "true", gives("true")},
      {"bool", through<bool>, "false", gives("false")},
      {"bool", through<bool>, "1", fails("invalid type: integer `1`, expected a boolean")},
      {"bool", through<bool>, R"("true")", fails(R"(invalid type: string "true", expected a boolean)")},
      {"list", through<std::vector<std::uint32_t>>, "[]", gives("[]")},
      {"list", through<std::vector<std::uint32_t>>, "[ 1 , 2,3 ]", gives("[1,2,3]")},
      {"list", through<std::vector<std::uint32_t>>, "{}", fails("invalid type: map, expected a sequence")},
      {"list", through<std::vector<std::uint32_t>>, "[1,-2]", fails("invalid value: integer `-2`, expected u32")},
      {"list", through<std::vector<std::string>>, R"(["a",1])", fails("invalid type: integer `1`, expected a string")},
      {"list of records", through<std::vector<Badge>>, R"([{"label":"a"},{"weight":2,"label":"b"}])",
       gives(R"([{"label":"a","weight":0},{"label":"b","weight":2}])")},
      {"list of records", through<std::vector<Badge>>, R"([{"label":"a"},{}])", fails("missing field `label`")},
      {"record", through<Badge>, R"({"weight":5,"label":"x"})", gives(R"({"label":"x","weight":5})")},
      {"record", through<Badge>, "[]", fails("invalid type: sequence, expected struct Badge")},
      {"record", through<Badge>, "null", fails("invalid type: null, expected struct Badge")},
      {"record", through<Badge>, R"({"label":1})", fails("invalid type: integer `1`, expected a string")},
      {"optional record", through<std::optional<Badge>>, "null", gives("null")},
      {"optional record", through<std::optional<Badge>>, R"({"label":"x"})", gives(R"({"label":"x","weight":0})")},
      {"optional record", through<std::optional<Badge>>, "{}", fails("missing field `label`")},
      {"optional record", through<std::optional<Badge>>, "7",
       fails("invalid type: integer `7`, expected struct Badge")},
      {"optional list", through<std::optional<std::vector<std::uint32_t>>>, "null", gives("null")},
      {"optional list", through<std::optional<std::vector<std::uint32_t>>>, "[]", gives("[]")},
      {"optional list", through<std::optional<std::vector<std::uint32_t>>>, "[7]", gives("[7]")},
      {"optional list", through<std::optional<std::vector<std::uint32_t>>>, R"(["a"])",
       fails(R"(invalid type: string "a", expected u32)")},
      {"any", through<json::Any>, R"({"z":1,"a":[1.5,null,"s",true],"m":{"k":-3}})",
       gives(R"({"z":1,"a":[1.5,null,"s",true],"m":{"k":-3}})")},
      {"any", through<json::Any>, "18446744073709551615", gives("18446744073709551615")},
      {"any", through<json::Any>, "-9223372036854775808", gives("-9223372036854775808")},
      {"any", through<json::Any>, "null", gives("null")},
      {"map", through<std::map<std::string, std::uint32_t>>, "{}", gives("{}")},
      {"map", through<std::map<std::string, std::uint32_t>>, R"({"b":2,"a":4294967295})",
       gives(R"({"a":4294967295,"b":2})")},
      {"map", through<std::map<std::string, std::uint32_t>>, "[]", fails("invalid type: sequence, expected a map")},
      {"map", through<std::map<std::string, std::uint32_t>>, R"({"a":1.5})",
       fails("invalid type: floating point `1.5`, expected u32")},
      {"map", through<std::map<std::string, std::uint32_t>>, R"({"a":-1})",
       fails("invalid value: integer `-1`, expected u32")},
      {"map", through<std::map<std::string, std::uint32_t>>, R"({"a":4294967296})",
       fails("invalid value: integer `4294967296`, expected u32")},
  };
  // The label joins kind and lexeme so a failing row can be found in the output.
  for (const auto& c : cases)
    expect_outcome(c.through(c.lexeme), c.outcome, std::string(c.kind) + " " + std::string(c.lexeme));
}

TEST(JsonKinds, IntegerKindsTakeOnlyIntegerLexemesInTheirRange) {
  struct Case {
    const char* kind;
    Through through;
    std::string_view lexeme;
    Outcome outcome;
  };
  // An exponent or a fraction makes a lexeme floating point, so "1e2" is refused as `100.0`
  // although its value is whole. Out-of-range integers are refused by value. A lexeme beyond even
  // the u64 or i64 span, such as 18446744073709551616, is read as a floating point number and
  // refused by type instead.
  const Case cases[] = {
      {"u32", through<std::uint32_t>, "3.0", fails("invalid type: floating point `3.0`, expected u32")},
      {"u32", through<std::uint32_t>, "1e2", fails("invalid type: floating point `100.0`, expected u32")},
      {"u32", through<std::uint32_t>, "-1", fails("invalid value: integer `-1`, expected u32")},
      {"u32", through<std::uint32_t>, "4294967296", fails("invalid value: integer `4294967296`, expected u32")},
      {"u32", through<std::uint32_t>, "18446744073709551615",
       fails("invalid value: integer `18446744073709551615`, expected u32")},
      {"u64", through<std::uint64_t>, "3.0", fails("invalid type: floating point `3.0`, expected u64")},
      {"u64", through<std::uint64_t>, "1e2", fails("invalid type: floating point `100.0`, expected u64")},
      {"u64", through<std::uint64_t>, "-1", fails("invalid value: integer `-1`, expected u64")},
      {"u64", through<std::uint64_t>, "-9223372036854775808",
       fails("invalid value: integer `-9223372036854775808`, expected u64")},
      {"u64", through<std::uint64_t>, "18446744073709551616",
       fails("invalid type: floating point `1.8446744073709552e+19`, expected u64")},
      {"i64", through<std::int64_t>, "3.0", fails("invalid type: floating point `3.0`, expected i64")},
      {"i64", through<std::int64_t>, "-1.0", fails("invalid type: floating point `-1.0`, expected i64")},
      {"i64", through<std::int64_t>, "1E2", fails("invalid type: floating point `100.0`, expected i64")},
      {"i64", through<std::int64_t>, "9223372036854775808",
       fails("invalid value: integer `9223372036854775808`, expected i64")},
      {"i64", through<std::int64_t>, "-9223372036854775809",
       fails("invalid type: floating point `-9.223372036854776e+18`, expected i64")},
      {"i64", through<std::int64_t>, "-1", gives("-1")},
      {"u64", through<std::uint64_t>, "0", gives("0")},
      // Float kinds take integers.
      {"f32", through<float>, "7", gives("7.0")},
      {"f32", through<float>, "-7", gives("-7.0")},
      {"f64", through<double>, "18446744073709551615", gives("1.8446744073709552e+19")},
      {"f64", through<double>, "-9223372036854775808", gives("-9.223372036854776e+18")},
  };
  // Same row check as the kinds test above.
  for (const auto& c : cases)
    expect_outcome(c.through(c.lexeme), c.outcome, std::string(c.kind) + " " + std::string(c.lexeme));
}

// ---- Presence ----

TEST(JsonPresence, RequiredOptionalAndDefaultedFields) {
  struct Case {
    std::string_view text;
    // An empty key is how a row asks for the whole written record instead of one member.
    const char* key;  // the member whose written form is checked when the text is accepted
    Outcome outcome;
  };
  // Null is accepted only for optional members: required and defaulted members refuse it with the
  // expected-kind message. An optional record that is present must be complete.
  const Case cases[] = {
      // Absent optional and defaulted members.
      {kMinimalAccount, "nickname", gives("null")},
      {kMinimalAccount, "badge", gives("null")},
      {kMinimalAccount, "expires_in_days", gives("30")},
      {kMinimalAccount, "verified", gives("false")},
      {kMinimalAccount, "history", gives("[]")},
      {kMinimalAccount, "motto", gives(R"("")")},
      {kMinimalAccount, "quota", gives("0")},
      // Given values replace the initial ones.
      {R"({"id":"a","level":1,"expires_in_days":-4,"history":[2],"verified":true})", "expires_in_days", gives("-4")},
      {R"({"id":"a","level":1,"expires_in_days":-4,"history":[2],"verified":true})", "history", gives("[2]")},
      {R"({"id":"a","level":1,"nickname":null})", "nickname", gives("null")},
      {R"({"id":"a","level":1,"nickname":"n"})", "nickname", gives(R"("n")")},
      {R"({"id":"a","level":1,"badge":null})", "badge", gives("null")},
      {R"({"id":"a","level":1,"badge":{"label":"b"}})", "badge", gives(R"({"label":"b","weight":0})")},
      // An optional record that is present must be complete.
      {R"({"id":"a","level":1,"badge":{}})", "badge", fails("missing field `label`")},
      {R"({"id":"a","level":1,"badge":{"weight":1}})", "badge", fails("missing field `label`")},
      // Required: absent, with the first absent in declaration order reported, and null.
      {R"({"level":1})", "", fails("missing field `id`")},
      {R"({"id":"a"})", "", fails("missing field `level`")},
      {"{}", "", fails("missing field `id`")},
      {R"({"level":1,"nickname":"n"})", "", fails("missing field `id`")},
      {R"({"id":null,"level":1})", "", fails("invalid type: null, expected a string")},
      {R"({"id":"a","level":null})", "", fails("invalid type: null, expected u32")},
      // Defaulted: null is refused.
      {R"({"id":"a","level":1,"expires_in_days":null})", "", fails("invalid type: null, expected i64")},
      {R"({"id":"a","level":1,"verified":null})", "", fails("invalid type: null, expected a boolean")},
      {R"({"id":"a","level":1,"history":null})", "", fails("invalid type: null, expected a sequence")},
      {R"({"id":"a","level":1,"motto":null})", "", fails("invalid type: null, expected a string")},
      {R"({"id":"a","level":1,"quota":null})", "", fails("invalid type: null, expected u64")},
  };
  for (const auto& c : cases) {
    // Builds the checked text, either one member's written form or the whole record, or the read
    // error, so that one `expect_outcome` call covers both.
    const auto got = [&]() -> std::expected<std::string, std::string> {
      const auto account = json::read<Account>(c.text);
      if (!account) return std::unexpected(account.error());
      const auto all = json::write(*account);
      // `*c.key != '\0'` tests for the empty key. `at` is used instead of `[]` so that a missing
      // key fails loudly and is not silently added.
      return *c.key != '\0' ? all.at(c.key).dump() : all.dump();
    }();
    expect_outcome(got, c.outcome, std::string(c.text) + " " + c.key);
  }
}

// Settings has no required member, so an empty object reads, with every member keeping its initial
// value.
TEST(JsonPresence, RecordWithNothingRequiredReadsAnEmptyObject) {
  const auto settings = json::read<Settings>("{}");
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(settings->retries, 3u);
  EXPECT_FALSE(settings->proxy.has_value());
  EXPECT_TRUE(settings->limits.empty());
  EXPECT_EQ(json::write(*settings).dump(), R"({"retries":3,"proxy":null,"limits":{}})");

  const auto with_null = json::read<Settings>(R"({"proxy":null,"retries":null})");
  ASSERT_FALSE(with_null.has_value());
  // The refusal comes from "retries", the u32 member, even though "proxy" comes first in the text,
  // because an optional member accepts null.
  EXPECT_TRUE(with_null.error().starts_with("invalid type: null, expected u32 at line 1 ")) << with_null.error();
}

// ---- Keys ----

TEST(JsonKeys, UnknownKeysAreIgnoredAndKnownOnesMayNotRepeat) {
  struct Case {
    std::string_view text;
    Outcome outcome;
  };
  // Rows that only add unknown or wrongly cased keys must write exactly the minimal record.
  const std::string minimal(kMinimalAccountWritten);
  // Unknown keys are skipped even when repeated or holding other values, and so is a repeated
  // unknown key inside a nested record. A repeated known key is refused at any depth.
  const Case cases[] = {
      {R"({"id":"a","zz":1,"level":1,"zz":[true],"zz":{"id":5},"label":"x"})", gives(minimal)},
      {R"({"id":"a","level":1,"Nickname":"n","VERIFIED":true})", gives(minimal)},
      {R"({"id":"a","level":1,"badge":{"label":"b","extra":1,"extra":2}})",
       gives(
           R"({"id":"a","level":1,"nickname":null,"badge":{"label":"b","weight":0},"expires_in_days":30,"verified":false,"history":[],"motto":"","quota":0})")},
      {R"({"id":"a","level":1,"level":1})", fails("duplicate field `level`")},
      {R"({"id":"a","level":1,"id":"b"})", fails("duplicate field `id`")},
      {R"({"id":"a","level":1,"nickname":null,"nickname":null})", fails("duplicate field `nickname`")},
      {R"({"id":"a","level":1,"history":[],"history":[1]})", fails("duplicate field `history`")},
      {R"({"id":"a","level":1,"badge":{"label":"x","label":"y"}})", fails("duplicate field `label`")},
      // Key case matters: a differently-cased key is unknown.
      {R"({"ID":"a","level":1})", fails("missing field `id`")},
      {R"({"id":"a","Level":1})", fails("missing field `level`")},
  };
  for (const auto& c : cases) expect_outcome(written<Account>(c.text), c.outcome, std::string(c.text));
}

// Reading an already parsed document differs from reading text. Parsing keeps the last value of a
// repeated key, so no duplicate is reported. Errors are compared whole, because there is no text
// to point into.
TEST(JsonKeys, ParsedDocumentKeepsTheLastRepeatedKeyAndErrorsCarryNoPlace) {
  json::Any deep = json::Any::array();
  json::Any* innermost = &deep;
  // Builds 100001 nested arrays. Each push goes into the element just added and never into its
  // parent, so the pointer returned by `emplace_back` stays valid for the next step.
  for (int i = 0; i < 100000; ++i) innermost = &innermost->emplace_back(json::Any::array());
  json::Any deepest_allowed = json::Any::array();
  innermost = &deepest_allowed;
  // The outer array plus 127 nested ones gives 128 levels, the deepest depth the reader accepts.
  for (int i = 1; i < 128; ++i) innermost = &innermost->emplace_back(json::Any::array());
  // One more enclosing array gives 129 levels, one past the limit.
  json::Any one_too_deep = json::Any::array({deepest_allowed});

  struct Case {
    const char* label;
    json::Any document;
    Outcome outcome;  // for refusals, the whole error text
  };
  // The "signed zero-or-more integer" row stores level as a signed 64-bit value of 5. It is still
  // read into the u32 member, because only the value's range is checked.
  const Case cases[] = {
      {"repeated key", json::Any::parse(R"({"id":"a","level":1,"level":2})"),
       gives(
           R"({"id":"a","level":2,"nickname":null,"badge":null,"expires_in_days":30,"verified":false,"history":[],"motto":"","quota":0})")},
      {"signed zero-or-more integer", json::Any{{"id", "a"}, {"level", std::int64_t{5}}},
       gives(
           R"({"id":"a","level":5,"nickname":null,"badge":null,"expires_in_days":30,"verified":false,"history":[],"motto":"","quota":0})")},
      {"missing", json::Any::parse(R"({"level":1})"), fails("missing field `id`")},
      {"negative", json::Any::parse(R"({"id":"a","level":-1})"), fails("invalid value: integer `-1`, expected u32")},
      {"float", json::Any::parse(R"({"id":"a","level":3.0})"),
       fails("invalid type: floating point `3.0`, expected u32")},
      {"top level", json::Any::parse("[]"), fails("invalid type: sequence, expected struct Account")},
      {"nested", json::Any::parse(R"({"id":"a","level":1,"badge":{}})"), fails("missing field `label`")},
  };
  for (const auto& c : cases) {
    const auto account = json::read_document<Account>(c.document);
    if (c.outcome.ok) {
      ASSERT_TRUE(account.has_value()) << c.label << ": " << account.error();
      EXPECT_EQ(json::write(*account).dump(), c.outcome.want) << c.label;
    } else {
      ASSERT_FALSE(account.has_value()) << c.label;
      EXPECT_EQ(account.error(), c.outcome.want) << c.label;
    }
  }

  // Documents are held to the same 128-level limit as text. Both 129 levels and 100001 levels give
  // the same message with no position.
  EXPECT_TRUE(json::read_document<json::Any>(deepest_allowed).has_value());
  EXPECT_EQ(json::read_document<json::Any>(one_too_deep).error(), "recursion limit exceeded");
  EXPECT_EQ(json::read_document<json::Any>(deep).error(), "recursion limit exceeded");
}

// ---- Shape of the text ----

TEST(JsonText, OnlyOneValueWithinTheDepthLimit) {
  struct Case {
    const char* label;
    Reader read;
    std::string text;
    bool ok;
    // For example, "trailing characters" must be found before the last " at line ".
    std::string error;  // a part of the message, which must come before the place
  };
  const std::string account(kMinimalAccount);
  // Leading and trailing white space is accepted, but any other character after the one value is
  // refused. Bytes that are not valid UTF-8 and lone surrogate escapes are refused. Depth is
  // counted across records and values together: 127 arrays inside the "v" record reach 128 levels.
  const Case cases[] = {
      {"white space around", written<Account>, " \t\r\n" + account + " \r\n\t ", true, ""},
      {"text after", written<Account>, account + " x", false, "trailing characters"},
      {"second object", written<Account>, account + "{}", false, "trailing characters"},
      {"comma after", written<Account>, account + ",", false, "trailing characters"},
      {"bracket after", written<Account>, account + "\n]", false, "trailing characters"},
      {"number after number", written<json::Any>, "1 2", false, "trailing characters"},
      {"empty", written<Account>, "", false, "end of input"},
      {"only white space", written<Account>, " \n ", false, "end of input"},
      {"not JSON", written<Account>, "id=a", false, "invalid literal"},
      {"unclosed", written<Account>, R"({"id":"a","level":1)", false, "end of input"},
      {"trailing comma", written<Account>, R"({"id":"a","level":1,})", false, "syntax error"},
      {"single quotes", written<Account>, "{'id':'a','level':1}", false, "syntax error"},
      {"bad byte", written<Account>, "{\"id\":\"a\xFF\",\"level\":1}", false, "UTF-8"},
      {"truncated sequence", written<Account>, "{\"id\":\"a\xC3\",\"level\":1}", false, "UTF-8"},
      {"overlong form", written<Account>, "{\"id\":\"\xC0\xAF\",\"level\":1}", false, "UTF-8"},
      {"lone surrogate", written<Account>, R"({"id":"\ud800","level":1})", false, "surrogate"},
      {"sequence for record", written<Account>, "[]", false, "invalid type: sequence, expected struct Account"},
      {"string for record", written<Account>, R"("a")", false, R"(invalid type: string "a", expected struct Account)"},
      {"null for record", written<Account>, "null", false, "invalid type: null, expected struct Account"},
      {"depth 128", written<json::Any>, nested_arrays(128), true, ""},
      {"depth 129", written<json::Any>, nested_arrays(129), false, "recursion limit exceeded"},
      {"depth 128 in a record", through<json::Any>, nested_arrays(127), true, ""},
      {"depth 129 in a record", through<json::Any>, nested_arrays(128), false, "recursion limit exceeded"},
      {"deep objects", written<json::Any>,
       [] {
         std::string text;
         // Builds 129 nested objects of the form `{"a":{"a":...1}}`, so objects count toward depth
         // like arrays.
         for (int i = 0; i < 129; ++i) text += R"({"a":)";
         return text + "1" + std::string(129, '}');
       }(),
       false, "recursion limit exceeded"},
      {"100000 open", written<json::Any>, std::string(100000, '['), false, "recursion limit exceeded"},
      {"100000 closed", written<json::Any>, nested_arrays(100000), false, "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    const auto got = c.read(c.text);
    if (c.ok) {
      EXPECT_TRUE(got.has_value()) << c.label << ": " << got.error();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.label;
    const auto part = got.error().find(c.error);
    // `rfind` takes the last " at line ", the position suffix, and the expected part must come
    // before it.
    const auto place = got.error().rfind(" at line ");
    EXPECT_NE(part, std::string::npos) << c.label << ": " << got.error();
    EXPECT_NE(place, std::string::npos) << c.label << ": " << got.error();
    EXPECT_LT(part, place) << c.label << ": " << got.error();
  }
}

// ---- Places ----

TEST(JsonPlaces, ErrorsNameTheLineAndColumnOfTheirValue) {
  struct Case {
    const char* label;
    std::string_view text;
    std::string error;  // the whole text, or its start when it ends with "column "
  };
  const Case cases[] = {
      {"string", "{\n  \"id\": \"a\",\n  \"level\": \"x\"\n}",
       R"(invalid type: string "x", expected u32 at line 3 column 14)"},
      {"number before a line end", "{\n  \"id\": \"a\",\n  \"level\": 3.5\n}",
       "invalid type: floating point `3.5`, expected u32 at line 3 column 14"},
      {"number before a space", "{\n  \"id\": \"a\",\n  \"level\": 3.5 ,\"x\":1\n}",
       "invalid type: floating point `3.5`, expected u32 at line 3 column 14"},
      {"number before a comma", "{\n  \"id\": \"a\",\n  \"level\": 3.5,\"x\":1\n}",
       "invalid type: floating point `3.5`, expected u32 at line 3 column 14"},
      {"number before a brace", "{\n  \"id\": \"a\",\n  \"level\": 3.5}",
       "invalid type: floating point `3.5`, expected u32 at line 3 column 14"},
      {"negative before a line end", "{\n  \"id\": \"a\",\n  \"level\": -1\r\n}",
       "invalid value: integer `-1`, expected u32 at line 3 column 13"},
      {"literal before a line end", "{\n  \"id\": \"a\",\n  \"level\": true\n}",
       "invalid type: boolean `true`, expected u32 at line 3 column 15"},
      {"nested record", "{\n  \"id\": \"a\", \"level\": 1,\n  \"badge\": {\"label\": 2}\n}",
       "invalid type: integer `2`, expected a string at line 3 column 22"},
      {"missing field", "{\n  \"id\": \"a\"\n}", "missing field `level` at line 3 column 1"},
      {"duplicate field", "{\n  \"id\": \"a\",\n  \"id\": \"b\"\n}", "duplicate field `id` at line 3 column "},
      {"syntax", "{\n  \"id\": \"a\",\n  \"level\": 1 2\n}", "at line 3 column "},
      {"trailing characters", "{\"id\":\"a\",\"level\":1}\n\n  x", "trailing characters at line 3 column 3"},
  };
  for (const auto& c : cases) {
    const auto got = json::read<Account>(c.text);
    ASSERT_FALSE(got.has_value()) << c.label;
    // Rows ending in "column " accept any column, but what follows must be one or more digits
    // only.
    if (c.error.ends_with("column ")) {
      const auto at = got.error().find(c.error);
      EXPECT_NE(at, std::string::npos) << c.label << ": " << got.error();
      if (at != std::string::npos) {
        // The text after the matched prefix must be the column number, with nothing after it.
        const std::string_view column = std::string_view(got.error()).substr(at + c.error.size());
        EXPECT_FALSE(column.empty() || column.find_first_not_of("0123456789") != std::string_view::npos)
            << c.label << ": " << got.error();
      }
    } else {
      EXPECT_EQ(got.error(), c.error) << c.label;
    }
  }
}

// ---- Writing ----

Profile populated_profile() {
  Profile p;
  // On writing, the quotes and newline are escaped while "ë" is kept as raw UTF-8, as the expected
  // text shows.
  p.name = "Zoë \"quoted\"\n";
  // Each numeric member is set to an extreme of its type, so writing must reproduce every digit.
  p.visits = 4294967295u;
  p.bytes = std::numeric_limits<std::uint64_t>::max();
  p.balance = std::numeric_limits<std::int64_t>::min();
  // A float 0.1 is written as "0.1", its shortest float decimal, and not with the digits of its
  // double widening.
  p.ratio = 0.1f;
  p.score = 30.0;
  p.active = true;
  // Lists keep their order when written; only maps are sorted.
  p.tags = {"b", "a"};
  p.badge = {"gold", 2};
  p.spare = Badge{"silver", 0};
  p.history = std::vector<std::uint32_t>{3, 1, 2};
  p.extra = json::Any::parse(R"({"z":[1,-2,2.5,"s",null],"a":{"b":false}})");
  // Written sorted by key, so "a" comes before "x".
  p.counters = {{"x", 1}, {"a", 4294967295u}};
  return p;
}

TEST(JsonWrite, FieldsInDeclarationOrderAndOnlyEmptyOptionalsAsNull) {
  // Only the empty optionals are written as null. A present optional is written like the required
  // member of its kind.
  EXPECT_EQ(json::write(populated_profile()).dump(),
            R"({"name":"Zoë \"quoted\"\n","visits":4294967295,"bytes":18446744073709551615,)"
            R"("balance":-9223372036854775808,"ratio":0.1,"score":30.0,"active":true,"tags":["b","a"],)"
            R"("badge":{"label":"gold","weight":2},"spare":{"label":"silver","weight":0},"history":[3,1,2],)"
            R"("extra":{"z":[1,-2,2.5,"s",null],"a":{"b":false}},"counters":{"a":4294967295,"x":1}})");

  // A default Profile with just a name and an empty object for `extra`, showing each member's
  // empty written form.
  Profile sparse;
  sparse.name = "n";
  sparse.extra = json::Any::object();
  EXPECT_EQ(json::write(sparse).dump(),
            R"({"name":"n","visits":0,"bytes":0,"balance":0,"ratio":0.0,"score":0.0,"active":false,"tags":[],)"
            R"("badge":{"label":"","weight":0},"spare":null,"history":null,"extra":{},"counters":{}})");
}

TEST(JsonWrite, PrettyFormHasTwoSpaceIndentAndNoFinalNewline) {
  // Nested members indent two more spaces per level, and the text ends at the closing brace with
  // no newline.
  EXPECT_EQ(json::write_pretty(Badge{"x", 2}), "{\n  \"label\": \"x\",\n  \"weight\": 2\n}");
  EXPECT_EQ(json::write_pretty(Box<std::vector<std::uint32_t>>{{1}}), "{\n  \"v\": [\n    1\n  ]\n}");
}

TEST(JsonWrite, ReadingTheWrittenFormGivesTheSameRecord) {
  Profile sparse;
  // A null `extra` must survive a write and a read even though the member is required.
  sparse.extra = nullptr;
  Profile odd = populated_profile();
  // 16777216 is exactly representable as a float, so it must come back unchanged. The 17-digit
  // double below must also survive.
  odd.ratio = 16777216.0f;
  odd.score = 0.30000000000000004;
  odd.balance = std::numeric_limits<std::int64_t>::max();
  odd.spare = std::nullopt;
  // An empty but present history is written as [] and must come back present, not as the null of
  // an absent optional.
  odd.history = std::vector<std::uint32_t>{};
  for (const Profile& original : {populated_profile(), sparse, odd}) {
    // Both the compact and the pretty form must read back to a record equal to the original.
    for (const std::string& text : {json::write(original).dump(), json::write_pretty(original)}) {
      const auto back = json::read<Profile>(text);
      ASSERT_TRUE(back.has_value()) << back.error() << "\n" << text;
      EXPECT_EQ(*back, original) << text;
    }
  }
}

}  // namespace
}  // namespace quillfen

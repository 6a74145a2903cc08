#include "text.h"

#include <gtest/gtest.h>

namespace quillfen::text {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\r\v\fx\n", "x"},
      {"\u3000客厅\u3000", "客厅"},       // full-width blank
      {"\u00A0\u2003x\u2028\u0085", "x"},  // no-break, em space, line separator, next line
      {"   ", ""},
      {"", ""},
      {"a\u3000b", "a\u3000b"},
      {"\u200Bx", "\u200Bx"},  // a zero-width space is not white space
      {" \xff ", "\xff"},      // bytes that are not UTF-8 stay
      {"x\xe3\x80", "x\xe3\x80"},  // a cut-off full-width blank is not one
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(IsUtf8, RefusesWhatIsNotUtf8) {
  EXPECT_TRUE(is_utf8(""));
  EXPECT_TRUE(is_utf8("plain 客厅 \u3000 😀"));
  EXPECT_FALSE(is_utf8("\xff"));
  EXPECT_FALSE(is_utf8("\xe5\xae"));          // cut off
  EXPECT_FALSE(is_utf8("\xc0\xaf"));          // overlong "/"
  EXPECT_FALSE(is_utf8("\xed\xa0\x80"));      // a surrogate
  EXPECT_FALSE(is_utf8("ok\x80"));
}

}  // namespace
}  // namespace quillfen::text

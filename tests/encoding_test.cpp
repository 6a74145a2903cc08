#include "encoding.h"

#include <gtest/gtest.h>

namespace quillfen::encoding {
namespace {

TEST(DecodeBase64, ReadsCanonicalTextWithEveryPaddingLength) {
  EXPECT_EQ(decode_base64("YWJj"), "abc");
  EXPECT_EQ(decode_base64("YWI="), "ab");
  EXPECT_EQ(decode_base64("YQ=="), "a");
  EXPECT_EQ(decode_base64("AAD/"), std::string("\0\0\xff", 3));
  EXPECT_EQ(decode_base64("+/+/"), "\xfb\xff\xbf");
}

TEST(DecodeBase64, RefusesWhatIsNotBase64WithoutThrowing) {
  const std::string_view refused[] = {
      "====",             // padding with nothing to pad
      "========",         // more padding than data
      "\x01============",  // a stray byte before the padding
      "A===",             // three of four characters padding
      "AB==AB==",         // padding inside the text
      "AB=A",
      "",
      "YWJ",              // a group cut short
      "YW J",
      " YWJj",
      "YWJj\n",
      "YW\xc3\xa9",       // a character outside the alphabet
      "YW-_",             // the URL-safe alphabet is another encoding
  };
  for (const auto text : refused) {
    std::expected<std::string, std::string> decoded;
    EXPECT_NO_THROW(decoded = decode_base64(text)) << text;
    ASSERT_FALSE(decoded) << text;
    EXPECT_TRUE(decoded.error().starts_with("not base64")) << decoded.error();
  }
}

}  // namespace
}  // namespace quillfen::encoding

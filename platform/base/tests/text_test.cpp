#include "platform/base/text.h"

#include <gtest/gtest.h>

namespace kavu::platform {
namespace {

TEST(Utf16Test, RoundTripsEveryPlane) {
  const std::string text = "user \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80|";  // e-acute, euro, emoji
  const std::u16string wide = Utf16FromUtf8(text);
  EXPECT_EQ(wide, u"user \u00E9 \u20AC \U0001F600|");
  EXPECT_EQ(Utf8FromUtf16(wide), text);
  EXPECT_EQ(Utf16FromUtf8(""), u"");
}

TEST(Utf16Test, InvalidInputBecomesReplacement) {
  struct Case {
    std::string utf8;
    std::u16string wide;
  } cases[] = {
      {"a\xFF"
       "b",
       u"a\uFFFDb"},                // stray byte
      {"a\xE2\x82", u"a\uFFFD"},    // cut at the end
      {"\xC0\xAF", u"\uFFFD"},      // overlong
      {"\xED\xA0\x80", u"\uFFFD"},  // a surrogate written as UTF-8
      {"\xE2\x82"
       "b",
       u"\uFFFDb"},  // cut in the middle keeps what follows
  };
  for (const Case& c : cases) EXPECT_EQ(Utf16FromUtf8(c.utf8), c.wide) << c.utf8;
  EXPECT_EQ(Utf8FromUtf16(std::u16string(u"x") + char16_t(0xD800) + u"y"), "x\xEF\xBF\xBDy");
  EXPECT_EQ(Utf8FromUtf16(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kavu::platform

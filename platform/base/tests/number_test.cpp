/*
 * Tests ParseNumber<T>. It accepts only text that is entirely digits in the given base, with a
 * leading minus allowed for signed types. It returns nullopt when the value falls outside T or
 * outside an optional inclusive bound. Each decimal case is parsed as both uint16_t and int32_t,
 * so one text shows both range checks.
 */
#include "platform/base/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kavu::platform {
namespace {

TEST(ParseNumberTest, TakesOnlyTheWholeTextInRange) {
  struct Case {
    std::string text;
    std::optional<uint16_t> as_u16;
    std::optional<int32_t> as_i32;
  } cases[] = {
      {"0", 0, 0},
      {"3389", 3389, 3389},
      {"65535", 65535, 65535},
      {"65536", std::nullopt, 65536},  // past the type's range
      {"007", 7, 7},
      {"-1", std::nullopt, -1},
      {"-0", std::nullopt, 0},
      {"2147483647", std::nullopt, 2147483647},
      {"2147483648", std::nullopt, std::nullopt},
      {"-2147483648", std::nullopt, INT32_MIN},
      {"-2147483649", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"12a", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {std::string("1\0"
                   "2",
                   3),
       std::nullopt, std::nullopt},
  };
  // Leading zeros are accepted ("007" is 7), and "-0" gives 0 only for the signed type. A plus
  // sign, surrounding spaces, a "0x" prefix, a decimal point or an embedded NUL refuses the text.
  for (const Case& c : cases) {
    EXPECT_EQ(ParseNumber<uint16_t>(c.text), c.as_u16) << ::testing::PrintToString(c.text);
    EXPECT_EQ(ParseNumber<int32_t>(c.text), c.as_i32) << ::testing::PrintToString(c.text);
  }
}

TEST(ParseNumberTest, ReadsOtherBasesAndBounds) {
  // Base 16 takes letters in either case; "100000000" is 2^32, one past the largest uint32_t.
  EXPECT_EQ(ParseNumber<uint32_t>("ffffffff", 16), 0xFFFFFFFFu);
  EXPECT_EQ(ParseNumber<uint32_t>("FFFFFFFF", 16), 0xFFFFFFFFu);
  EXPECT_EQ(ParseNumber<uint32_t>("100000000", 16), std::nullopt);
  EXPECT_EQ(ParseNumber<uint32_t>("g", 16), std::nullopt);
  // UINT64_MAX is 18446744073709551615, so one more must be refused instead of wrapping.
  EXPECT_EQ(ParseNumber<uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseNumber<uint64_t>("18446744073709551616"), std::nullopt);

  struct Case {
    std::string text;
    std::optional<int> value;
  } bounded[] = {{"1", 1},
                 {"65535", 65535},
                 {"0", std::nullopt},
                 {"65536", std::nullopt},
                 {"-5", std::nullopt},
                 {"", std::nullopt}};
  // The bounds 1 and 65535 are inclusive, so 0, 65536 and -5 fall outside; the empty text fails
  // before any bound applies.
  for (const Case& c : bounded) EXPECT_EQ(ParseNumber<int>(c.text, 1, 65535), c.value) << c.text;
}

}  // namespace
}  // namespace kavu::platform

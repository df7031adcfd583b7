/*
 * Tests the hex helpers. HexFromBytes writes upper case by default or lower case on request.
 * BytesFromHex returns nullopt for anything but an even-length run of hex digits in either case.
 * DecodeHex fills a fixed array only when the text is exactly twice the array's size.
 */
#include "platform/base/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace kavu::platform {
namespace {

TEST(HexTest, EncodesInEitherCaseAndDecodesBack) {
  // The explicit length of 6 keeps the leading zero byte, which would otherwise end the literal.
  const std::string bytes("\x00\x01\x7F\x80\xAB\xFF", 6);
  EXPECT_EQ(HexFromBytes(bytes), "00017F80ABFF");
  EXPECT_EQ(HexFromBytes(bytes, HexCase::kLower), "00017f80abff");
  EXPECT_EQ(HexFromBytes(std::string_view()), "");
  for (HexCase letters : {HexCase::kUpper, HexCase::kLower}) {
    auto decoded = BytesFromHex(HexFromBytes(bytes, letters));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), bytes);
  }
}

TEST(HexTest, DecodesOnlyPairsOfDigits) {
  struct Case {
    std::string hex;
    std::optional<std::vector<uint8_t>> bytes;
  } cases[] = {
      {"", std::vector<uint8_t>{}},
      {"0a", std::vector<uint8_t>{0x0A}},
      {"A0ff", std::vector<uint8_t>{0xA0, 0xFF}},
      {"a", std::nullopt},  // odd length
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"g0", std::nullopt},
      {"0 ", std::nullopt},
      {"-1", std::nullopt},
      {"0x", std::nullopt},
      {std::string("0\0", 2), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BytesFromHex(c.hex), c.bytes) << ::testing::PrintToString(c.hex);
  }
}

TEST(HexTest, DecodesIntoAFixedBufferOfExactlyItsSize) {
  std::array<uint8_t, 2> out{};
  EXPECT_TRUE(DecodeHex("beef", out));
  EXPECT_EQ(out, (std::array<uint8_t, 2>{0xBE, 0xEF}));
  // Three digits is an odd count and six is three bytes for a two-byte buffer; the empty text and
  // "bexf" (x is no digit) fail too.
  EXPECT_FALSE(DecodeHex("bee", out));
  EXPECT_FALSE(DecodeHex("beefee", out));
  EXPECT_FALSE(DecodeHex("", out));
  EXPECT_FALSE(DecodeHex("bexf", out));
}

}  // namespace
}  // namespace kavu::platform

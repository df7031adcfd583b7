/*
 * Checks ByteReader's little-endian reads and its bounds. Reads inside the bytes return their
 * value. Every read, slice or Has that would run past the end, including offsets near uint64_t's
 * top, gives nullopt or false.
 */
#include "platform/base/byte_reader.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kavu::platform {
namespace {

TEST(ByteReaderTest, ReadsLittleEndianInsideTheBytes) {
  // The length is passed so that all six bytes are kept as given.
  const std::string bytes("\x01\x02\x03\x04\xFF\xFE", 6);
  const ByteReader r(bytes);
  EXPECT_EQ(r.size(), 6u);
  EXPECT_EQ(r.U8(0), 0x01);
  EXPECT_EQ(r.U8(5), 0xFE);
  EXPECT_EQ(r.U16(0), 0x0201);
  EXPECT_EQ(r.U16(4), 0xFEFF);  // the high byte is not taken as a sign
  EXPECT_EQ(r.U32(0), 0x04030201u);
  // Bytes 03 04 FF FE are read lowest first, giving 0xFEFF0403.
  EXPECT_EQ(r.U32(2), 0xFEFF0403u);
  EXPECT_EQ(r.Slice(1, 3), std::string_view("\x02\x03\x04", 3));
  // A zero-length slice exactly at the end is inside; one at 5 of 4 bytes is refused in the table
  // below.
  EXPECT_EQ(r.Slice(6, 0), std::string_view());
}

TEST(ByteReaderTest, RefusesEveryReadThatRunsPastTheEnd) {
  struct Case {
    std::string bytes;
    uint64_t at;
    size_t width;  // 1, 2 or 4; 0 for a slice of `length`
    uint64_t length;
  } cases[] = {
      {"", 0, 1, 0},
      {"", 0, 2, 0},
      {"", 0, 4, 0},
      {"a", 1, 1, 0},
      {"a", 0, 2, 0},
      {"abc", 0, 4, 0},
      {"abcd", 1, 4, 0},
      {"abcd", 3, 2, 0},
      {"abcd", 2, 0, 3},
      {"abcd", 5, 0, 0},
      // Offsets and lengths near the top of the range must not wrap round into the bytes.
      {"abcd", std::numeric_limits<uint64_t>::max(), 1, 0},
      {"abcd", std::numeric_limits<uint64_t>::max() - 1, 2, 0},
      {"abcd", 1, 0, std::numeric_limits<uint64_t>::max()},
      {"abcd", std::numeric_limits<uint64_t>::max(), 0, 2},
  };
  // width picks the read; 0 checks Slice and Has over the same range.
  for (const Case& c : cases) {
    const ByteReader r(c.bytes);
    // Names the failing case in the test output.
    SCOPED_TRACE(::testing::Message() << "size " << c.bytes.size() << " at " << c.at << " width "
                                      << c.width << " length " << c.length);
    switch (c.width) {
      case 1:
        EXPECT_EQ(r.U8(c.at), std::nullopt);
        break;
      case 2:
        EXPECT_EQ(r.U16(c.at), std::nullopt);
        break;
      case 4:
        EXPECT_EQ(r.U32(c.at), std::nullopt);
        break;
      default:
        EXPECT_EQ(r.Slice(c.at, c.length), std::nullopt);
        EXPECT_FALSE(r.Has(c.at, c.length));
    }
  }
}

TEST(ByteReaderTest, ReadsUnsignedBytesOfEveryKindOfBuffer) {
  const uint8_t raw[] = {0x80, 0x00, 0x00, 0x80};
  // The top byte 0x80 shows the bytes are taken as unsigned, whatever the buffer's element type.
  EXPECT_EQ(ByteReader(std::span<const uint8_t>(raw)).U32(0), 0x80000080u);
  const std::vector<char> chars = {'\x80', '\x7F'};
  // '\x80' in a char buffer reads as 0x80, with no sign extension.
  EXPECT_EQ(ByteReader(chars).U16(0), 0x7F80);
}

}  // namespace
}  // namespace kavu::platform

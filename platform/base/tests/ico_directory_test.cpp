/*
 * Tests ParseIcoDirectory on bytes built by Ico: a 6-byte header of reserved, type and count, then
 * 16-byte entries, then filler image data. A valid file yields one entry per image with its
 * fields. Refused files have a wrong reserved or type field, a count the entries do not fill, or
 * an image range that is empty, runs past the end or wraps round. A caller's image limit is also
 * enforced.
 */
#include "platform/base/ico_directory.h"

#include <gtest/gtest.h>

#include <string>

namespace kavu::platform {
namespace {

// Little-endian: low byte first, as ICO fields are stored.
void Put16(std::string* b, uint16_t v) {
  b->push_back(static_cast<char>(v & 0xFF));
  b->push_back(static_cast<char>(v >> 8));
}
void Put32(std::string* b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v & 0xFFFF));
  Put16(b, static_cast<uint16_t>(v >> 16));
}

struct Image {
  uint32_t size;
  uint32_t offset;
};

// A header that says `count` images, the entries given, then `tail` bytes of image data.
std::string Ico(uint16_t reserved, uint16_t type, uint16_t count, std::vector<Image> images,
                size_t tail) {
  std::string b;
  Put16(&b, reserved), Put16(&b, type), Put16(&b, count);
  // Each entry's side doubles from 16 so the entries can be told apart; as a uint8_t it would wrap
  // to 0 at the fifth entry.
  uint8_t side = 16;
  for (const Image& i : images) {
    // Width, height, a colour count of 4 and a zero reserved byte, then planes 1, bit count 32,
    // size and offset.
    b += static_cast<char>(side), b += static_cast<char>(side), b += '\x04', b += '\0';
    Put16(&b, 1), Put16(&b, 32), Put32(&b, i.size), Put32(&b, i.offset);
    side *= 2;
  }
  return b + std::string(tail, 'x');
}

TEST(IcoDirectoryTest, ReadsTheEntriesOfAWholeFile) {
  // Header 6 plus 2 entries of 16 is 38 bytes, so image 0 (38, 4 bytes) and image 1 (42, 2 bytes)
  // end at 44, exactly after the 6 tail bytes.
  const std::string file = Ico(0, 1, 2, {{4, 38}, {2, 42}}, 6);
  auto entries = ParseIcoDirectory(file);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].width, 16);
  EXPECT_EQ((*entries)[0].height, 16);
  EXPECT_EQ((*entries)[0].colours, 4);
  EXPECT_EQ((*entries)[0].planes, 1);
  EXPECT_EQ((*entries)[0].bit_count, 32);
  EXPECT_EQ((*entries)[0].size, 4u);
  EXPECT_EQ((*entries)[0].offset, 38u);
  EXPECT_EQ((*entries)[1].width, 32);
  EXPECT_EQ((*entries)[1].offset, 42u);
  // 38 is 6 header bytes plus 16 for each of the 2 entries.
  EXPECT_EQ(IcoDirectoryBytes(2), 38u);
  const std::vector<uint8_t> bytes(file.begin(), file.end());
  // The span overload gives the same result as the string overload.
  EXPECT_EQ(ParseIcoDirectory(std::span<const uint8_t>(bytes))->size(), 2u);
}

TEST(IcoDirectoryTest, RefusesWhatIsNotAWholeIcoFile) {
  struct Case {
    const char* what;
    std::string file;
  } cases[] = {
      {"empty", ""},
      {"a cut header", Ico(0, 1, 1, {}, 0).substr(0, 5)},
      {"reserved not 0", Ico(1, 1, 1, {{1, 22}}, 1)},
      {"a cursor, not an icon", Ico(0, 2, 1, {{1, 22}}, 1)},
      {"no images", Ico(0, 1, 0, {}, 16)},
      {"a count past the end", Ico(0, 1, 2, {{1, 22}}, 1)},
      {"a huge count", Ico(0, 1, 0xFFFF, {{1, 22}}, 1)},
      {"an entry cut short", Ico(0, 1, 1, {{1, 22}}, 0).substr(0, 20)},
      {"an empty image", Ico(0, 1, 1, {{0, 22}}, 1)},
      {"an image past the end", Ico(0, 1, 1, {{2, 22}}, 1)},
      {"an image starting past the end", Ico(0, 1, 1, {{1, 23}}, 1)},
      {"a size that wraps round", Ico(0, 1, 1, {{0xFFFFFFFF, 22}}, 1)},
      {"an offset that wraps round", Ico(0, 1, 1, {{2, 0xFFFFFFFF}}, 1)},
      {"the second image past the end", Ico(0, 1, 2, {{1, 38}, {1, 39}}, 1)},
  };
  // With one entry the data start at 22 and one tail byte follows, so {1, 22} is the only image
  // that fits; {2, 22} and {1, 23} each run one byte past the end.
  for (const Case& c : cases) EXPECT_EQ(ParseIcoDirectory(c.file), std::nullopt) << c.what;
}

TEST(IcoDirectoryTest, KeepsToTheCallersCountOfImages) {
  // Both entries point at the same single byte; the file is accepted with a limit of 2 images and
  // refused when the limit is 1.
  const std::string file = Ico(0, 1, 2, {{1, 38}, {1, 38}}, 1);
  EXPECT_TRUE(ParseIcoDirectory(file, 2).has_value());
  EXPECT_EQ(ParseIcoDirectory(file, 1), std::nullopt);
}

}  // namespace
}  // namespace kavu::platform

// Icons out of .ico files and Windows programs, and the icon picker over them.
#include "console/icon_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "console/icon_picker.h"
#include "console/tests/pe_fixture.h"
#include "shared/farm_files.h"
#include "tests/support/temp_machine.h"

namespace kavu::pellow {
namespace {

namespace fs = std::filesystem;
using testing::Put16;
using testing::Put32;

// An .ico file of the images given: width, height, bit count and bytes.
struct IcoImage {
  uint8_t width, height;
  uint16_t bits;
  std::string data;
};
// Lays out the standard .ico form. A 6-byte header holds 0, type 1 and the image count. Each image
// then has a 16-byte entry: width, height, 1 at +4, bits at +6, byte size at +8 and data offset at
// +12. The image bytes follow in order. For images of 30 and 20 bytes, the offsets are 6+32=38 and
// 68.
std::string Ico(const std::vector<IcoImage>& images) {
  std::string b;
  Put16(b, 0, 0);
  Put16(b, 2, 1);
  Put16(b, 4, static_cast<uint16_t>(images.size()));
  size_t offset = 6 + 16 * images.size();
  for (size_t i = 0; i < images.size(); ++i) {
    const size_t e = 6 + 16 * i;
    // Growing the string fills the new entry with zeros, so the bytes not set below stay 0.
    b.resize(e + 16, '\0');
    b[e] = static_cast<char>(images[i].width);
    b[e + 1] = static_cast<char>(images[i].height);
    Put16(b, e + 4, 1);
    Put16(b, e + 6, images[i].bits);
    Put32(b, e + 8, static_cast<uint32_t>(images[i].data.size()));
    Put32(b, e + 12, static_cast<uint32_t>(offset));
    offset += images[i].data.size();
  }
  for (const IcoImage& image : images) b += image.data;
  return b;
}

std::string AsText(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

class IconSourceTest : public ::testing::Test {
 protected:
  std::string Save(const std::string& bytes) {
    // Each call numbers a new file, so two calls to Program give two separate files.
    fs::path file = dir_.path() / ("file" + std::to_string(files_++));
    std::ofstream(file, std::ios::binary) << bytes;
    return file.string();
  }
  // A program with two icon groups; the first names a 16x16 and a 32x32 image.
  std::string Program() {
    using testing::GroupIcon;
    return Save(testing::BuildPe({{3, 1, std::string(40, 'a')},
                                  {3, 2, std::string(60, 'b')},
                                  {3, 3, std::string(50, 'c')},
                                  {14, 101, GroupIcon({{16, 16, 8, 40, 1}, {32, 32, 32, 60, 2}})},
                                  {14, 102, GroupIcon({{48, 48, 32, 50, 3}})}})
                    .bytes);
  }
  kavu::testing::TempDir dir_;
  int files_ = 0;
};

TEST_F(IconSourceTest, AnIcoFileGivesOneIconOfItsBestImage) {
  // Of a 16x16 at 32 bits, a 32x32 at 8 bits and a 32x32 at 32 bits, the last one is the image
  // expected in the result.
  const std::string file = Save(Ico({{16, 16, 32, std::string(30, 'x')},
                                     {32, 32, 8, std::string(20, 'y')},
                                     {32, 32, 32, std::string(25, 'z')}}));
  std::vector<std::vector<uint8_t>> icons = IconsOfFile(file);
  ASSERT_EQ(icons.size(), 1u);
  // One image, 32x32 at 32 bits, its bytes right after the directory.
  EXPECT_EQ(AsText(icons[0]), Ico({{32, 32, 32, std::string(25, 'z')}}));
  // Converting the file directly gives the same hex as converting the extracted icon.
  EXPECT_EQ(IconHexOfFile(file), IconHexFromBytes(icons[0]));
}

TEST_F(IconSourceTest, AProgramGivesOneIconPerGroup) {
  std::vector<std::vector<uint8_t>> icons = IconsOfFile(Program());
  ASSERT_EQ(icons.size(), 2u);
  // The first group's 32x32 image is kept over its 16x16 one; each group gives a single-image
  // .ico.
  EXPECT_EQ(AsText(icons[0]), Ico({{32, 32, 32, std::string(60, 'b')}}));
  EXPECT_EQ(AsText(icons[1]), Ico({{48, 48, 32, std::string(50, 'c')}}));
  // With a second argument of 1, only one icon comes back.
  EXPECT_EQ(IconsOfFile(Program(), 1).size(), 1u);
}

TEST_F(IconSourceTest, DamagedFilesGiveNoIcon) {
  std::string past_end = Ico({{32, 32, 32, std::string(25, 'z')}});
  // The single image's data offset is pushed far beyond the file's end.
  Put32(past_end, 6 + 12, 0xFFFFFF00u);  // the image's offset
  std::string too_many = Ico({{32, 32, 32, std::string(25, 'z')}});
  // The header claims 0xFFFF images while the file holds one entry.
  Put16(too_many, 4, 0xFFFF);
  using testing::GroupIcon;
  const std::string missing_image =
      testing::BuildPe({{3, 1, "aaaa"}, {14, 101, GroupIcon({{32, 32, 32, 4, 7}})}}).bytes;
  std::string group_past_end =
      testing::BuildPe({{3, 1, "aaaa"}, {14, 101, GroupIcon({{32, 32, 32, 4, 1}})}}).bytes;
  // Four bytes into the group's data, the value is set to 0x7FFF so the group claims far more
  // entries than it holds.
  Put16(group_past_end,
        testing::BuildPe({{3, 1, "aaaa"}, {14, 101, GroupIcon({})}}).data_offsets[1] + 4, 0x7FFF);
  for (const std::string& bytes : {past_end, too_many, missing_image, group_past_end,
                                   std::string("not an icon"), std::string()}) {
    EXPECT_THAT(IconsOfFile(Save(bytes)), ::testing::IsEmpty());
  }
  // A path with no file gives no icons rather than failing.
  EXPECT_THAT(IconsOfFile((dir_.path() / "missing").string()), ::testing::IsEmpty());
}

TEST_F(IconSourceTest, ThePickerWalksTheIconsOfTheChosenFile) {
  IconPicker picker;
  // Before any file is chosen, Ok is disabled and yields an empty string.
  EXPECT_FALSE(picker.ok_enabled());
  EXPECT_EQ(picker.Ok(), "");
  const std::string program = Program();
  picker.Browse(program);
  EXPECT_EQ(picker.file_name(), program);
  EXPECT_TRUE(picker.slider_enabled());
  EXPECT_TRUE(picker.ok_enabled());
  EXPECT_EQ(picker.count(), 2);
  EXPECT_EQ(picker.position_text(), "Icon 1 of");
  EXPECT_EQ(picker.count_text(), "2 icons");
  picker.SetPosition(1);
  EXPECT_EQ(picker.position_text(), "Icon 2 of");
  EXPECT_EQ(picker.Ok(), IconHexFromBytes(IconsOfFile(program)[1]));
  picker.SetPosition(2);  // beyond the last: stays
  EXPECT_EQ(picker.position(), 1);

  // A cancelled dialog keeps the file; one without icons disables "&Ok".
  picker.Browse("");
  EXPECT_EQ(picker.file_name(), program);
  picker.Browse(Save("text"));
  EXPECT_FALSE(picker.ok_enabled());
  EXPECT_FALSE(picker.slider_enabled());
  EXPECT_EQ(picker.Ok(), "");
}

}  // namespace
}  // namespace kavu::pellow

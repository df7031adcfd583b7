// A Windows program's version resource, from a small PE file the test builds itself.
#include "console/pe_version_resource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "console/tests/pe_fixture.h"
#include "console/version_resource.h"
#include "tests/support/temp_machine.h"

namespace kavu::pellow {
namespace {

namespace fs = std::filesystem;
using testing::Pad4;
using testing::Put16;
using testing::Put32;

// Each UTF-16 code unit is appended little-endian at the current end, then a zero unit, so u"9.9"
// becomes 8 bytes.
std::string Wide(std::u16string_view text) {
  std::string b;
  for (char16_t c : text) Put16(b, b.size(), c);
  Put16(b, b.size(), 0);
  return b;
}

// One node of a version information block.
std::string VersionNode(std::u16string_view key, const std::string& value, uint16_t value_length,
                        uint16_t type, const std::vector<std::string>& children = {}) {
  // The three leading 16-bit fields (whole length, value length, type) stay zero until the node's
  // size is known at the end. The key is padded to a 4-byte boundary before the value, and each
  // child is padded to one before it is added.
  std::string b(6, '\0');
  b += Wide(key);
  Pad4(b);
  b += value;
  for (const std::string& child : children) {
    Pad4(b);
    b += child;
  }
  // The length covers the header, key, value and all children, but no padding after the last
  // child.
  Put16(b, 0, static_cast<uint16_t>(b.size()));
  Put16(b, 2, value_length);
  Put16(b, 4, type);
  return b;
}
std::string StringEntry(std::u16string_view key, std::u16string_view text) {
  // A text value's length is counted in characters with its terminator, so u"5.1.2600.0" gives 11,
  // and type 1 marks it as text.
  return VersionNode(key, Wide(text), static_cast<uint16_t>(text.size() + 1), 1);
}

std::string VersionInfo() {
  // A 52-byte fixed block that holds only its signature in the first four bytes.
  std::string fixed(52, '\0');
  Put32(fixed, 0, 0xFEEF04BD);
  std::string translation;
  // Language 0x0409 with code page 0x04E4 spells the second table's name "040904E4", so the reader
  // has to go through the translation to reach it.
  Put16(translation, 0, 0x0409);
  Put16(translation, 2, 0x04E4);
  // The German table comes first: only the translation leads to the right one.
  return VersionNode(
      u"VS_VERSION_INFO", fixed, 52, 0,
      {VersionNode(u"StringFileInfo", "", 0, 1,
                   {VersionNode(u"040704B0", "", 0, 1, {StringEntry(u"FileVersion", u"9.9")}),
                    VersionNode(u"040904E4", "", 0, 1,
                                {StringEntry(u"CompanyName", u"Brennholt"),
                                 StringEntry(u"FileVersion", u"5.1.2600.0")})}),
       VersionNode(u"VarFileInfo", "", 0, 1, {VersionNode(u"Translation", translation, 4, 0)})});
}

// The version information as the only resource of a PE file.
struct VersionFile {
  std::string bytes;
  size_t info_offset = 0;
};
// Type 16, id 1 puts the block in the version slot. info_offset is the block's file offset, which
// the damage cases below write at.
VersionFile BuildPe(const std::string& info) {
  testing::PeFile pe = testing::BuildPe({{16, 1, info}});
  return {pe.bytes, pe.data_offsets[0]};
}

class PeVersionResourceTest : public ::testing::Test {
 protected:
  // Every call gets a new numbered name, so one test's files never overwrite each other.
  fs::path Save(const std::string& bytes) {
    fs::path file = dir_.path() / ("file" + std::to_string(files_++) + ".exe");
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
  kavu::testing::TempDir dir_;
  int files_ = 0;
};

// A key missing from the table yields an empty string. Translation is read back as the hex name of
// the table it selects.
TEST_F(PeVersionResourceTest, TheFileVersionIsFoundThroughTheFirstTranslation) {
  const fs::path file = Save(BuildPe(VersionInfo()).bytes);
  EXPECT_EQ(GetFileVersionString(file, "FileVersion"), "5.1.2600.0");
  EXPECT_EQ(GetFileVersionString(file, "CompanyName"), "Brennholt");
  EXPECT_EQ(GetFileVersionString(file, "ProductName"), "");
  std::optional<std::string> text = ReadPeVersionResource(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(VersionResourceValue(*text, "\\VarFileInfo\\Translation"), "040904E4");
  EXPECT_EQ(VersionResourceValue(*text, "\\StringFileInfo\\040704B0\\FileVersion"), "9.9");
}

TEST_F(PeVersionResourceTest, CutAndDamagedFilesGiveNothing) {
  const VersionFile pe = BuildPe(VersionInfo());
  // Every cut short of the whole file loses the resource section.
  for (size_t length = 0; length < pe.bytes.size(); length += 5) {
    // Lengths go up in steps of 5, from the empty file to just short of the whole one.
    EXPECT_EQ(GetFileVersionString(Save(pe.bytes.substr(0, length)), "FileVersion"), "") << length;
  }
  // With one resource, the root, type and name directories at 0x200 are 24 bytes each, so the data
  // entry sits at 0x248 and its size at 0x24C. The COFF header is at 0x44, so 0x46 is its section
  // count and 0x54 its optional-header size. width says whether 16 or 32 bits are written.
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    int width;
  } cases[] = {
      {"header offset past the end", 0x3C, 0xFFFFFFF0u, 32},
      {"sections beyond the cap", 0x46, 0xFFFF, 16},
      {"optional header too short for the resource entry", 0x54, 16, 16},
      {"resource directory of a foreign type", 0x200 + 16, 3, 32},
      {"subdirectory offset out of the section", 0x200 + 20, 0x8000FFF0u, 32},
      {"data entry size past the section", 0x200 + 0x4C, 0x10000, 32},
      {"version block longer than its data", pe.info_offset, 0xFFF0, 16},
      {"version block without its key", pe.info_offset + 6, 0x4141, 16},
  };
  // Each case damages one field of a fresh copy of the intact file.
  for (const Case& c : cases) {
    std::string bytes = pe.bytes;
    if (c.width == 16) {
      Put16(bytes, c.at, static_cast<uint16_t>(c.value));
    } else {
      Put32(bytes, c.at, c.value);
    }
    EXPECT_EQ(GetFileVersionString(Save(bytes), "FileVersion"), "") << c.what;
  }
  // A string whose length claims more than its table holds is skipped, not read past.
  std::string info = VersionInfo();
  const std::string key = Wide(u"5.1.2600.0");
  const size_t value = info.find(key);
  ASSERT_NE(value, std::string::npos);
  // rfind searches back from the English value, so it finds that table's FileVersion key rather
  // than the German one. Stepping back 6 bytes lands on that entry's length field.
  const size_t entry = info.rfind(Wide(u"FileVersion"), value) - 6;
  Put16(info, entry, 0x7FF0);
  EXPECT_EQ(GetFileVersionString(Save(BuildPe(info).bytes), "FileVersion"), "");
}

}  // namespace
}  // namespace kavu::pellow

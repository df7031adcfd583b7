/*
 * Tests the X authority code: the byte layout of entries and its decoding, and that truncated
 * input is refused. It checks a cookie file written for this host and for any host, which only its
 * owner can read and which never replaces an existing file or link. It also covers handing a file
 * to another user, fresh cookies of full size, and parsing display numbers.
 */
#include "platform/desktop/x_authority.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

std::string Host() {
  char name[256] = {};
  // The buffer is zeroed and one byte is kept back, so the name stays terminated even when
  // gethostname truncates it.
  gethostname(name, sizeof name - 1);
  return name;
}

// A length-prefixed field as the format has it: two bytes, high first.
std::string Field(const std::string& text) {
  // Big-endian length: a text of 18 bytes is prefixed by 0x00 0x12.
  return std::string{static_cast<char>(text.size() >> 8), static_cast<char>(text.size() & 0xFF)} +
         text;
}

const std::string kCookie = "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff"s;

TEST(XAuthorityTest, EntriesAreWrittenByteForByte) {
  // Each entry is a two-byte family, then the address, number, name and data, each as a two-byte
  // length and its bytes. The second entry's empty address and data are written as zero lengths.
  const std::string want =
      "\x01\x00"
      "\x00\x04"
      "host"
      "\x00\x03"
      "977"
      "\x00\x12"
      "MIT-MAGIC-COOKIE-1"
      "\x00\x10"s +
      kCookie +
      "\xff\xff"
      "\x00\x00"
      "\x00\x01"
      "7"
      "\x00\x04"
      "XDM!"
      "\x00\x00"s;
  std::vector<XAuthorityEntry> entries = {{kXFamilyLocal, "host", "977", kXCookieName, kCookie},
                                          {kXFamilyWild, "", "7", "XDM!", ""}};
  EXPECT_EQ(EncodeXAuthority(entries), want);

  std::optional<std::vector<XAuthorityEntry>> back = DecodeXAuthority(want);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].family, kXFamilyLocal);
  EXPECT_EQ((*back)[0].address, "host");
  EXPECT_EQ((*back)[0].number, "977");
  EXPECT_EQ((*back)[0].data, kCookie);
  EXPECT_EQ((*back)[1].family, kXFamilyWild);
  EXPECT_EQ((*back)[1].name, "XDM!");
  // Cut anywhere inside an entry, the file is not one.
  for (size_t cut : {size_t{1}, size_t{3}, size_t{10}, want.size() - 1}) {
    EXPECT_FALSE(DecodeXAuthority(std::string_view(want).substr(0, cut))) << cut;
  }
}

TEST(XAuthorityTest, AFileHoldsTheCookieForThisHostAndAnyAndOnlyItsOwnerReadsIt) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "Xauthority";
  std::string error;
  // With no owner given, the file stays owned by the caller.
  ASSERT_TRUE(WriteXAuthorityFile(file, 977, kCookie, std::nullopt, &error)) << error;
  // Two entries carry the same cookie for display "977": one for this host's name, and one with
  // the wild family and an empty address.
  const std::string want = "\x01\x00"s + Field(Host()) + Field("977") + Field(kXCookieName) +
                           Field(kCookie) + "\xff\xff"s + Field("") + Field("977") +
                           Field(kXCookieName) + Field(kCookie);
  EXPECT_EQ(testing::ReadFileText(file), want);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // 07777 keeps the permission and special bits, so anything beyond owner read and write fails.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadXCookie(file, 977), kCookie);
  EXPECT_EQ(ReadXCookie(file, 978), "");

  // Never over a file that is there, nor through a link someone put in its place.
  EXPECT_FALSE(WriteXAuthorityFile(file, 5, "other", std::nullopt, &error));
  EXPECT_EQ(testing::ReadFileText(file), want);
  const fs::path target = dir.path() / "target";
  const fs::path link = dir.path() / "link";
  fs::create_symlink(target, link);
  // The link points at a path that does not exist yet; writing through it would create the target.
  EXPECT_FALSE(WriteXAuthorityFile(link, 5, kCookie, std::nullopt, &error));
  EXPECT_FALSE(fs::exists(target));
}

TEST(XAuthorityTest, AFileGivenToAUserIsTheirs) {
  // Only root can give a file to another user.
  if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  testing::TempDir dir;
  const fs::path file = dir.path() / "Xauthority";
  std::string error;
  ASSERT_TRUE(WriteXAuthorityFile(file, 3, kCookie, XAuthorityOwner{4321, 4322}, &error)) << error;
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(XAuthorityTest, NewFilesGetFreshCookiesOfFullSize) {
  testing::TempDir dir;
  std::string error;
  ASSERT_TRUE(NewXAuthorityFile(dir.path() / "a", 12, &error)) << error;
  ASSERT_TRUE(NewXAuthorityFile(dir.path() / "b", 12, &error)) << error;
  const std::string a = ReadXCookie(dir.path() / "a", 12);
  const std::string b = ReadXCookie(dir.path() / "b", 12);
  EXPECT_EQ(a.size(), kXCookieSize);
  EXPECT_EQ(b.size(), kXCookieSize);
  // Two files for the same display must not share a cookie.
  EXPECT_NE(a, b);
}

TEST(XAuthorityTest, DisplayNumbers) {
  const struct {
    const char* display;
    int want;
  } cases[] = {{":977", 977}, {":12.0", 12}, {"unix:5", 5}, {"host:3.1", 3},
               {"", -1},      {":", -1},     {":x", -1},    {"977", -1}};
  // The number after the colon is taken, without a screen part. Text without a colon, or with no
  // digits after it, gives -1.
  for (const auto& c : cases) EXPECT_EQ(XDisplayNumber(c.display), c.want) << c.display;
}

}  // namespace
}  // namespace kavu::platform

// Version resources read from our programs and the versions window's lines.
#include "console/version_resource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "console/versions.h"
#include "tests/support/temp_machine.h"

namespace kavu::pellow {
namespace {

namespace fs = std::filesystem;
using kavu::testing::ProgramPath;
using kavu::testing::TempDir;

TEST(VersionResourceTest, KeysAreFoundThroughTheTranslation) {
  const std::string resource =
      "KVER\nT\t040904E4\nS\t040904E4\tFileVersion\t1.2.3\nS\t04070000\tFileVersion\tde\n";
  EXPECT_EQ(VersionResourceValue(resource, "\\VarFileInfo\\Translation"), "040904E4");
  EXPECT_EQ(VersionResourceValue(resource, "\\StringFileInfo\\040904E4\\FileVersion"), "1.2.3");
  EXPECT_EQ(VersionResourceValue(resource, "\\StringFileInfo\\04070000\\FileVersion"), "de");
  EXPECT_EQ(VersionResourceValue(resource, "FileVersion"), std::nullopt);
  EXPECT_EQ(VersionResourceValue("KVEX\nT\t040904E4\n", "\\VarFileInfo\\Translation"),
            std::nullopt);
  EXPECT_EQ(VersionResourceValue("KVER\nS\tbroken line\n", "\\StringFileInfo\\broken line"),
            std::nullopt);
}

TEST(VersionResourceTest, TheConsoleCarriesItsVersionAndBrokenFilesGiveNothing) {
  const fs::path pellow = ProgramPath("pellow");
  EXPECT_EQ(GetFileVersionString(pellow, "FileVersion"), "1.2");
  EXPECT_EQ(GetFileVersionString(pellow, "ProductName"), "Kavu");
  EXPECT_EQ(GetFileVersionString(pellow, "CompanyName"), "");
  // A program without the section, a cut program, a text and nothing at all.
  EXPECT_EQ(GetFileVersionString(ProgramPath("kavu-sc"), "FileVersion"), "");
  TempDir dir;
  {
    std::ifstream in(pellow, std::ios::binary);
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(dir.path() / "cut", std::ios::binary) << head;
    std::ofstream(dir.path() / "text") << "KVER\nT\t040904E4\n";
  }
  for (const char* name : {"cut", "text", "absent"}) {
    EXPECT_EQ(GetFileVersionString(dir.path() / name, "FileVersion"), "") << name;
  }
  EXPECT_EQ(GetFileVersionString("", "FileVersion"), "");
}

TEST(VersionResourceTest, TheVersionsWindowPadsTheNamesAndShowsWhatItFinds) {
  TempDir dir;
  fs::create_directories(dir.path() / "Velmgate");
  fs::copy_file(ProgramPath("pellow"), dir.path() / "morsk");  // found without ".exe"
  fs::copy_file(ProgramPath("pellow"), dir.path() / "Velmgate" / "dronel.exe");
  std::ofstream(dir.path() / "Velmgate" / "nostrel") << "not a program";
  EXPECT_THAT(VersionLabels(dir.path()),
              ::testing::ElementsAre("KAVU.DLL      ", "KESTRIN.DLL   ", "GINAMRSK.EXE  ",
                                     "MORSK.EXE     1.2", "SEAMMRSK.EXE  ", "CALVOT.EXE    ",
                                     "DRONEL.EXE    1.2", "NOSTREL.EXE   "));
}

}  // namespace
}  // namespace kavu::pellow

// Version resources read from our programs and the versions window's lines.
#include "console/version_resource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "console/versions.h"
#include "platform/services/service_manager.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace kavu::pellow {
namespace {

namespace fs = std::filesystem;
using kavu::testing::ProgramPath;
using kavu::testing::TempDir;

// The translation line is returned as it stands, and each string line is found under its full path
// built from the eight digits and the key, whatever the translation says.
TEST(VersionResourceTest, KeysAreFoundThroughTheTranslation) {
  const std::string resource =
      "KVER\nT\t040904E4\nS\t040904E4\tFileVersion\t1.2.3\nS\t04070000\tFileVersion\tde\n";
  EXPECT_EQ(VersionResourceValue(resource, "\\VarFileInfo\\Translation"), "040904E4");
  EXPECT_EQ(VersionResourceValue(resource, "\\StringFileInfo\\040904E4\\FileVersion"), "1.2.3");
  EXPECT_EQ(VersionResourceValue(resource, "\\StringFileInfo\\04070000\\FileVersion"), "de");
  // A bare key never matches, because string lines are compared only as
  // "\StringFileInfo\<digits>\<key>".
  EXPECT_EQ(VersionResourceValue(resource, "FileVersion"), std::nullopt);
  // Text that does not begin with the exact line "KVER" is not a resource at all, even when a
  // well-formed translation line follows.
  EXPECT_EQ(VersionResourceValue("KVEX\nT\t040904E4\n", "\\VarFileInfo\\Translation"),
            std::nullopt);
  // "broken line" has no tab after its digits, so the line is skipped rather than read as a key
  // with an empty value.
  EXPECT_EQ(VersionResourceValue("KVER\nS\tbroken line\n", "\\StringFileInfo\\broken line"),
            std::nullopt);
}

TEST(VersionResourceTest, TheConsoleCarriesItsVersionAndBrokenFilesGiveNothing) {
  const fs::path pellow = ProgramPath("pellow");
  // The build writes its resource into the console itself, so these values come from the ELF
  // section reader.
  EXPECT_EQ(GetFileVersionString(pellow, "FileVersion"), "1.2");
  EXPECT_EQ(GetFileVersionString(pellow, "ProductName"), "Kavu");
  // A key the resource lacks gives an empty string, the same as having no resource at all.
  EXPECT_EQ(GetFileVersionString(pellow, "CompanyName"), "");
  // A program that is not ours, a cut program, a text and nothing at all.
  EXPECT_EQ(GetFileVersionString("/bin/true", "FileVersion"), "");
  TempDir dir;
  {
    std::ifstream in(pellow, std::ios::binary);
    // Only the first 4096 bytes are kept: the ELF header survives, and the test expects the
    // offsets it names to fail the size checks of the shortened file.
    std::string head(4096, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(dir.path() / "cut", std::ios::binary) << head;
    // This file holds valid resource text but is not ELF, so the text is never read as a resource.
    std::ofstream(dir.path() / "text") << "KVER\nT\t040904E4\n";
  }
  for (const char* name : {"cut", "text", "absent"}) {
    EXPECT_EQ(GetFileVersionString(dir.path() / name, "FileVersion"), "") << name;
  }
  // An empty path returns at once, before either reader opens anything.
  EXPECT_EQ(GetFileVersionString("", "FileVersion"), "");
}

// Adjacent literals keep "\x7f" apart from "ELF", since a hex escape would otherwise swallow the
// hexadecimal letter 'E'.
bool IsElf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && std::string(magic, 4) ==
                                  "\x7f"
                                  "ELF";
}

// Each program and library the build makes, tests and their helpers too, names its version.
TEST(VersionResourceTest, EveryProgramAndLibraryOfTheBuildCarriesTheVersion) {
  const fs::path bin = ProgramPath("pellow").parent_path();
  std::vector<std::string> without;
  size_t seen = 0;
  for (const fs::path& folder : {bin, bin.parent_path() / "lib"}) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      if (!entry.is_regular_file() || !IsElf(entry.path())) continue;
      // In bin only executable files count; in lib every ELF file counts, so shared libraries are
      // checked too.
      if (folder == bin && access(entry.path().c_str(), X_OK) != 0) continue;
      ++seen;
      if (GetFileVersionString(entry.path(), "FileVersion") != "1.2") {
        without.push_back(entry.path().filename().string());
      }
    }
  }
  EXPECT_THAT(without, ::testing::IsEmpty());
  // The count guards against a pass that found no files, which would leave the empty list meaning
  // nothing.
  EXPECT_GT(seen, 0u);
  // These libraries are named outright, so one that was never built fails here instead of quietly
  // missing the scan.
  for (const char* library : {"libkavu.so", "libmsgina.so", "libquellan.so"}) {
    EXPECT_EQ(GetFileVersionString(bin.parent_path() / "lib" / library, "FileVersion"), "1.2")
        << library;
  }
}

// The window's eight names found where a machine has them: the build's own programs and the
// logon library beside the console, an installed service through its record, the logon
// library through the machine's system directory. The maker's three files are not built here.
TEST(VersionResourceTest, TheVersionsWindowFindsTheSuitesFilesOnTheMachine) {
  kavu::testing::TempMachine machine;
  const fs::path bin = ProgramPath("pellow").parent_path();
  // A service without a record gives an empty path, which Locate drops as a candidate.
  auto installed = [&](const std::string& service) {
    platform::ServiceManager services(machine.machine());
    std::optional<platform::ServiceConfig> config = services.Config(service);
    return config ? fs::path(config->image_path) : fs::path();
  };
  // Each label is padded with spaces to 14 characters before its version, so "KAVU.DLL" (8
  // characters) gets 6 spaces; files that are not found end in the padding alone.
  const std::vector<std::string> all = {
      "KAVU.DLL      1.2", "KESTRIN.DLL   ",    "GINAMRSK.EXE  ",    "MORSK.EXE     1.2",
      "SEAMMRSK.EXE  ",    "CALVOT.EXE    1.2", "DRONEL.EXE    1.2", "NOSTREL.EXE   1.2"};
  EXPECT_EQ(VersionLabels({bin, machine.machine().SystemDirectory(), installed}), all);
  // The build folder by itself finds the same files, because Locate falls back to bin and the lib
  // folder beside it.
  EXPECT_EQ(VersionLabels({bin, {}, nullptr}), all);

  // A console away from the build: only what the machine itself names.
  TempDir elsewhere;
  // An empty folder stands in for the console, so only the system directory and the service
  // records can supply files.
  const VersionPlaces away{elsewhere.path(), machine.machine().SystemDirectory(), installed};
  EXPECT_THAT(VersionLabels(away),
              ::testing::ElementsAre("KAVU.DLL      1.2", "KESTRIN.DLL   ", "GINAMRSK.EXE  ",
                                     "MORSK.EXE     ", "SEAMMRSK.EXE  ", "CALVOT.EXE    ",
                                     "DRONEL.EXE    ", "NOSTREL.EXE   "));
  // Installing dronel records it as the SERVERLOAD service, so the service lookup now finds it
  // even away from the build.
  auto install = kavu::testing::RunProgram({ProgramPath("dronel").string(), "/INSTALL"},
                                           {machine.machine().RootEnvironmentEntry()});
  ASSERT_EQ(install.exit_code, 0) << install.output;
  const std::vector<VersionedFile> files = LocateVersionedFiles(away);
  EXPECT_EQ(files[6].label, "DRONEL.EXE");
  // Paths are compared in canonical form, so a different spelling of the path to the same file
  // still matches.
  EXPECT_EQ(fs::canonical(files[6].file), fs::canonical(ProgramPath("dronel")));
  EXPECT_EQ(VersionLabels(away)[6], "DRONEL.EXE    1.2");
  EXPECT_EQ(fs::canonical(files[0].file), fs::canonical(bin.parent_path() / "lib" / "libkavu.so"));
}

}  // namespace
}  // namespace kavu::pellow

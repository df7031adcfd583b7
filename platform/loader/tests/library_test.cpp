/*
 * Tests library name resolution and loading against a temporary machine. Two builds of a small
 * library are used, whose Greeting export answers 1 or 2, so each case shows which file was
 * loaded. Put copies a build into place and Greet loads a name and calls its export. The cases
 * cover bare names matched without regard to case, folder names mapped through the machine, the
 * error text for missing files, unloadable files and missing exports, and bare names ignoring the
 * current directory and LD_LIBRARY_PATH.
 */
#include "platform/loader/library.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TempMachine;

using GreetingFn = int();

// What the loaded library answers; 0 when it did not load or has no Greeting.
int Greet(const Machine& machine, const std::string& name, std::string* error) {
  // The library stays loaded until this function returns, which is after greet has been called.
  Library library = LoadLibrary(machine, name, error);
  if (!library.loaded()) return 0;
  GreetingFn* greet = library.GetProc<GreetingFn>("Greeting", error);
  return greet != nullptr ? greet() : 0;
}

void Put(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

TEST(LibraryTest, BareNamesResolveInTheSystemDirectoryWithoutCase) {
  TempMachine tm;
  fs::path sys = tm.machine().SystemDirectory();
  Put(KAVU_GREETING1, sys / "libGreeting.so");
  Put(KAVU_GREETING2, sys / "libother.so");
  // Linked.DLL is a link to libother.so and has no liblinked.so beside it, so "linked.dll" can
  // only resolve to the file of its own name, followed through the link.
  fs::create_symlink(sys / "libother.so", sys / "Linked.DLL");
  // "PLAIN.SO" is not a DLL name, so it must match this file itself rather than libplain.so.
  Put(KAVU_GREETING2, sys / "plain.so");
  struct Case {
    const char* name;
    int expect;
  };
  for (const Case& c : {Case{"GREETING.DLL", 1}, Case{"greeting.dll", 1}, Case{"Greeting", 1},
                        Case{"OTHER.DLL", 2}, Case{"linked.dll", 2}, Case{"PLAIN.SO", 2}}) {
    std::string error;
    EXPECT_EQ(Greet(tm.machine(), c.name, &error), c.expect) << c.name << ": " << error;
  }
}

TEST(LibraryTest, NamesWithAFolderAreUsedAsTheyStand) {
  TempMachine tm;
  TempDir elsewhere;
  Put(KAVU_GREETING2, elsewhere.path() / "Thing.so");
  // "C:\plugins\LIBTHING.SO" and "\Plugins/libthing.so" are both expected to map to this file
  // under the machine root, the first with its folder and file written in another case.
  Put(KAVU_GREETING1, tm.root() / "Plugins" / "libthing.so");
  struct Case {
    std::string name;
    int expect;
  };
  for (const Case& c : {Case{(elsewhere.path() / "Thing.so").string(), 2},
                        Case{"C:\\plugins\\LIBTHING.SO", 1}, Case{"\\Plugins/libthing.so", 1}}) {
    std::string error;
    EXPECT_EQ(Greet(tm.machine(), c.name, &error), c.expect) << c.name << ": " << error;
  }
  // No lib<name>.so in place of a DLL named with its folder.
  std::string error;
  // A DLL name that contains a folder is used as it stands, so THING.DLL is looked for as itself
  // and libthing.so in the same folder is not tried.
  EXPECT_EQ(Greet(tm.machine(), "C:\\Plugins\\THING.DLL", &error), 0);
  EXPECT_NE(error.find("not found"), std::string::npos) << error;
}

TEST(LibraryTest, MissingLibrariesAndExportsAreReported) {
  TempMachine tm;
  fs::path sys = tm.machine().SystemDirectory();
  Put(KAVU_GREETING1, sys / "libgreeting.so");
  // This file exists but is not a library, so it passes resolution and fails only in dlopen, which
  // gives the "cannot load" error rather than "not found".
  std::ofstream(sys / "libbroken.so") << "not a library";

  struct Case {
    const char* name;
    const char* expect;
  };
  for (const Case& c : {Case{"NOPE.DLL", "library NOPE.DLL not found in"},
                        Case{"BROKEN.DLL", "cannot load library BROKEN.DLL"},
                        Case{"C:\\nowhere\\x.so", "not found at"}, Case{"", "no library name"}}) {
    std::string error;
    Library library = LoadLibrary(tm.machine(), c.name, &error);
    EXPECT_FALSE(library.loaded()) << c.name;
    EXPECT_NE(error.find(c.expect), std::string::npos) << c.name << ": " << error;
  }

  std::string error;
  Library library = LoadLibrary(tm.machine(), "GREETING.DLL", &error);
  ASSERT_TRUE(library.loaded()) << error;
  EXPECT_EQ(library.GetProcAddress("NoSuchExport", &error), nullptr);
  // The message names the file the name resolved to, libgreeting.so, not the name that was asked
  // for.
  EXPECT_EQ(error, "library libgreeting.so has no export NoSuchExport");
  library.Free();
  // After Free the handle is null, so the lookup reports that no library is loaded instead of
  // calling dlsym.
  EXPECT_EQ(library.GetProcAddress("Greeting", &error), nullptr);
}

TEST(LibraryTest, BareNamesNeverComeFromTheCurrentDirectoryOrTheLibraryPath) {
  TempMachine tm;
  TempDir here;
  // Build 2 is planted under both naming forms in a folder that becomes both the current directory
  // and LD_LIBRARY_PATH.
  Put(KAVU_GREETING2, here.path() / "libgreeting.so");
  Put(KAVU_GREETING2, here.path() / "GREETING.DLL");
  fs::path saved_cwd = fs::current_path();
  const char* saved_path = getenv("LD_LIBRARY_PATH");
  std::string saved = saved_path != nullptr ? saved_path : "";
  fs::current_path(here.path());
  setenv("LD_LIBRARY_PATH", here.path().c_str(), 1);

  std::string error;
  // The system directory holds no copy yet, so the bare name must fail rather than pick up the
  // planted build 2.
  EXPECT_EQ(Greet(tm.machine(), "GREETING.DLL", &error), 0);
  EXPECT_NE(error.find("not found in " + tm.machine().SystemDirectory().string()),
            std::string::npos)
      << error;
  // With the system's own copy in place, that one is loaded.
  Put(KAVU_GREETING1, tm.machine().SystemDirectory() / "libgreeting.so");
  EXPECT_EQ(Greet(tm.machine(), "GREETING.DLL", &error), 1) << error;

  // The working directory and the environment are put back so that later tests run in the state
  // they started with.
  fs::current_path(saved_cwd);
  if (saved_path != nullptr) {
    setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
  } else {
    unsetenv("LD_LIBRARY_PATH");
  }
}

}  // namespace
}  // namespace kavu::platform

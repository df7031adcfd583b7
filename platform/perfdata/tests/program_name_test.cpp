/*
 * Checks how ProgramNameFromPath turns a path into an upper-cased file name and how
 * ProgramFromCommandLine finds the program at the start of a command line, each case printing its
 * input when it fails.
 */
#include "platform/perfdata/program_name.h"

#include <gtest/gtest.h>

namespace kavu::platform {
namespace {

// The name is taken after the last '/', '\' or drive colon and ends in ".EXE" only when it has no
// dot, so a trailing separator or an empty path leaves just ".EXE".
TEST(ProgramNameTest, FileNameUpperCasedWithExeWhenNoDot) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/usr/bin/sleep", "SLEEP.EXE"},
      {"C:\\Program Files\\Office\\winword.exe", "WINWORD.EXE"},
      {"c:notepad", "NOTEPAD.EXE"},
      {"/opt/app/python3.11", "PYTHON3.11"},
      {"D:\\tools/mixed\\Tool.Bin", "TOOL.BIN"},
      {"plain", "PLAIN.EXE"},
      {"dir/", ".EXE"},
      {"", ".EXE"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgramNameFromPath(c.path), c.name) << c.path;
}

// A quoted program runs to its closing quote or the end; an unquoted one ends after ".exe" in any
// case when a space or the end follows, and otherwise at the first space, as "C:\a.exe.old b"
// shows.
TEST(ProgramNameTest, ProgramOfACommandLine) {
  struct Case {
    const char* line;
    const char* program;
  } cases[] = {
      {"\"C:\\Program Files\\Word\\winword.exe\" /n doc", "C:\\Program Files\\Word\\winword.exe"},
      {"\"unterminated quote", "unterminated quote"},
      {"C:\\Program Files\\App\\app.EXE -x", "C:\\Program Files\\App\\app.EXE"},
      {"C:\\Tools\\tool -x -y", "C:\\Tools\\tool"},
      {"notepad.exe", "notepad.exe"},
      {"C:\\Program Files\\App\\app.exe", "C:\\Program Files\\App\\app.exe"},
      {"C:\\Program Files\\App\\tool", "C:\\Program"},
      {"C:\\a.exe.old b", "C:\\a.exe.old"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgramFromCommandLine(c.line), c.program) << c.line;
  // The two functions chained: the program path found in the line yields the name "APP.EXE".
  EXPECT_EQ(ProgramNameFromPath(ProgramFromCommandLine("C:\\Program Files\\App\\app.exe -x")),
            "APP.EXE");
}

}  // namespace
}  // namespace kavu::platform

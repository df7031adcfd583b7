#include "platform/perfdata/program_name.h"

#include <gtest/gtest.h>

namespace kavu::platform {
namespace {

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

}  // namespace
}  // namespace kavu::platform

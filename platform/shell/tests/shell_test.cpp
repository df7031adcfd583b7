/*
 * Tests the profile folder layout, including the desktop folder from user-dirs.dirs and refused
 * user names. Desktop entries are checked round trip: written, passed through the system
 * validator, read back and parsed from Exec. The tests also check that malformed Exec lines are
 * refused, that mime packages pass xmllint and update-mime-database, and that OpenWithArguments
 * runs a program without a shell. Several tests run tools at fixed /usr/bin paths, so those tools
 * must be installed.
 */
#include "platform/shell/shell.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempMachine;

TEST(ShellTest, TheSpecialFoldersFollowTheProfilesXdgLayout) {
  TempMachine m;
  UserShell shell(m.machine(), "alice");
  fs::path profile = m.machine().ProfilesDirectory() / "alice";
  EXPECT_EQ(shell.ProfileDirectory(), profile);
  struct Case {
    SpecialFolder folder;
    fs::path expected;
  };
  // No user-dirs.dirs exists yet, so the desktop is Desktop/.
  for (const Case& c : {Case{SpecialFolder::kDesktop, profile / "Desktop"},
                        Case{SpecialFolder::kStartMenu, profile / ".local/share/applications"},
                        Case{SpecialFolder::kPrograms, profile / ".local/share/applications"},
                        Case{SpecialFolder::kDataHome, profile / ".local/share"},
                        Case{SpecialFolder::kConfigHome, profile / ".config"}}) {
    EXPECT_EQ(shell.FolderPath(c.folder), c.expected) << c.expected;
  }
  EXPECT_EQ(shell.MimeDirectory(), profile / ".local/share/mime");

  // The desktop that user-dirs.dirs names, inside the profile only.
  fs::create_directories(profile / ".config");
  struct DirsCase {
    std::string line;
    fs::path expected;
  };
  // The second line leaves the profile through ".." and the third does not start with "$HOME/", so
  // both fall back to Desktop/.
  for (const DirsCase& c : std::vector<DirsCase>{
           {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"", profile / "Schreibtisch"},
           {"XDG_DESKTOP_DIR=\"$HOME/../bob/Desktop\"", profile / "Desktop"},
           {"XDG_DESKTOP_DIR=\"/etc\"", profile / "Desktop"},
       }) {
    // The file is rewritten for each case; the leading comment line checks that lines which do not
    // match are skipped.
    std::ofstream(profile / ".config/user-dirs.dirs") << "# written by hand\n" << c.line << "\n";
    EXPECT_EQ(shell.FolderPath(SpecialFolder::kDesktop), c.expected) << c.line;
  }

  // Each name fails the user-name check, so even the desktop folder comes back empty.
  for (const char* name : {"..", "a/b", "."}) {
    EXPECT_EQ(UserShell(m.machine(), name).FolderPath(SpecialFolder::kDesktop), fs::path()) << name;
  }
}

// Arguments the format reserves characters for come back from the Exec line as they went in,
// and the entry passes the desktop's own validator.
TEST(ShellTest, DesktopEntriesAreValidAndKeepTheirArguments) {
  testing::TempDir dir;
  // The arguments carry a quote, backslashes, $, backticks, % and ';', exercising both the Exec
  // quoting and the string-value escaping.
  const std::vector<std::string> args = {(dir.path() / "my programs/ta\"vik").string(), "RDP",
                                         "C:\\Kavu Apps\\$HOME `x` 100%.TAVIK", "; rm -rf /"};
  DesktopEntry entry;
  entry.name = "Word Processor";
  // A ';' in a plain string value needs no escape; the validator output must still be empty.
  entry.comment = "Word; on the farm";
  entry.icon = dir.path() / "Word.ico";
  entry.exec = args;
  entry.exec_field_code = "%f";
  entry.mime_types = {"application/x-kavu-doc", "application/x-kavu-rtf"};
  fs::path file = dir.path() / "Word.desktop";
  ASSERT_TRUE(WriteDesktopEntry(file, entry));

  testing::RunResult validated = testing::RunProgram({"/usr/bin/desktop-file-validate", file});
  EXPECT_EQ(validated.exit_code, 0) << validated.output;
  EXPECT_EQ(validated.output, "") << "\n" << testing::ReadFileText(file);

  auto keys = ReadDesktopEntryKeys(file);
  ASSERT_TRUE(keys);
  std::map<std::string, std::string> values(keys->begin(), keys->end());
  EXPECT_EQ(values["Name"], "Word Processor");
  EXPECT_EQ(values["Icon"], (dir.path() / "Word.ico").string());
  EXPECT_EQ(values["MimeType"], "application/x-kavu-doc;application/x-kavu-rtf;");
  // %f puts the single file last; the space in its path keeps it one argument.
  auto argv = ParseExecLine(values["Exec"], {"/home/a b/letter.doc"});
  ASSERT_TRUE(argv);
  std::vector<std::string> expected = args;
  expected.push_back("/home/a b/letter.doc");
  EXPECT_EQ(*argv, expected);
  // Without a document the field code stands for nothing.
  EXPECT_EQ(ParseExecLine(values["Exec"]), args);

  // The second pass checks that the optional keys can be left out and the entry still validates,
  // and that NoDisplay is written.
  entry.no_display = true;
  entry.mime_types.clear();
  entry.icon.clear();
  ASSERT_TRUE(WriteDesktopEntry(file, entry));
  validated = testing::RunProgram({"/usr/bin/desktop-file-validate", file});
  EXPECT_EQ(validated.exit_code, 0) << validated.output;
  EXPECT_EQ(validated.output, "");
  EXPECT_NE(testing::ReadFileText(file).find("NoDisplay=true\n"), std::string::npos);
}

TEST(ShellTest, MalformedExecLinesAreRefused) {
  // Cases: empty, an unclosed quote, text right after a closing quote, an unquoted $, and only
  // spaces.
  for (std::string_view line : {"", "\"unclosed", "\"a\"b", "a$b", "  "}) {
    EXPECT_EQ(ParseExecLine(line), std::nullopt) << line;
  }
  // The double space makes no empty argument, and %i is dropped.
  EXPECT_EQ(ParseExecLine("/bin/x  -y %i"), (std::vector<std::string>{"/bin/x", "-y"}));
}

// The package is one the system's own tool compiles into the type's glob.
TEST(ShellTest, MimePackagesCompileWithTheSystemsTool) {
  testing::TempDir dir;
  fs::path mime = dir.path() / "mime";
  // The comment holds <, > and & so the XML escaping is exercised; xmllint then checks the file is
  // well formed.
  ASSERT_TRUE(WriteMimePackage(mime, "kavu-test",
                               {{"application/x-kavu-doc", "Kavu .doc <handler> & more", {"*.doc"}},
                                {"text/x-tavik", "Kavu launch file", {"*.tavik"}}}));
  EXPECT_EQ(testing::RunProgram({"/usr/bin/xmllint", "--noout", mime / "packages/kavu-test.xml"})
                .exit_code,
            0);
  testing::RunResult built = testing::RunProgram({"/usr/bin/update-mime-database", mime},
                                                 {"XDG_DATA_HOME=" + dir.path().string()});
  ASSERT_EQ(built.exit_code, 0) << built.output;
  // The tool's glob list, with one type:glob line per pattern.
  std::string globs = testing::ReadFileText(mime / "globs2");
  EXPECT_NE(globs.find("application/x-kavu-doc:*.doc"), std::string::npos) << globs;
  EXPECT_NE(globs.find("text/x-tavik:*.tavik"), std::string::npos) << globs;
}

TEST(ShellTest, OpensWithAnArgumentVectorAndNoShell) {
  testing::TempDir dir;
  // If this name went through a shell, "; touch injected" would create a file named injected; both
  // checks below expect none.
  fs::path made = dir.path() / "a; touch injected";
  std::string error;
  pid_t pid = OpenWithArguments({"touch", made.string()}, &error);
  ASSERT_GT(pid, 0) << error;
  // The process is detached, so the test waits for its effect rather than its exit.
  EXPECT_TRUE(testing::WaitUntil([&] { return fs::exists(made); }, 10s));
  EXPECT_FALSE(fs::exists(dir.path() / "injected"));
  EXPECT_FALSE(fs::exists("injected"));

  // An unknown bare name fails with that name in the message.
  EXPECT_EQ(OpenWithArguments({"kavu-no-such-program"}, &error), -1);
  EXPECT_NE(error.find("kavu-no-such-program"), std::string::npos);
  EXPECT_EQ(OpenWithArguments({}, &error), -1);
}

}  // namespace
}  // namespace kavu::platform

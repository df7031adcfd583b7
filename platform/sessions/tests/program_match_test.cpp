// Which running process is the program of a command line, over real links, real scripts and
// real processes.
#include "platform/sessions/program_match.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

class ProgramMatchTest : public ::testing::Test {
 protected:
  // Links and scripts give each way of starting a program a fixture. l1 → l2 → bin/prog is a
  // two-step chain, and alias leads to other/prog, so a process can run other/prog with "alias" as
  // argv[0].
  void SetUp() override {
    for (const char* folder : {"bin", "other", "wrap"}) fs::create_directories(dir() / folder);
    // Two different programs of one name, and a third of another.
    fs::copy_file("/usr/bin/sleep", dir() / "bin" / "prog");
    fs::copy_file("/usr/bin/tail", dir() / "other" / "prog");
    fs::create_symlink(dir() / "l2", dir() / "l1");
    fs::create_symlink(dir() / "bin" / "prog", dir() / "l2");
    fs::create_symlink(dir() / "other" / "prog", dir() / "alias");
    // These three scripts differ only in their "#!" line (the shell directly, through env, with an
    // option); other.sh has the same body but is a different script for the same interpreter.
    Script("wrapper.sh", "#!/bin/sh\n" + Prog() + " 600\n");
    Script("envwrapper", "#!/usr/bin/env sh\n" + Prog() + " 600\n");
    Script("optwrapper", "#!/bin/sh -e\n" + Prog() + " 600\n");
    Script("other.sh", "#!/bin/sh\n" + Prog() + " 600\n");
    // A wrapper named after its program, in a folder of its own, that becomes it.
    Script("wrap/prog", "#!/bin/sh\nexec " + Prog() + " 600\n");
    // A wrapper of another name that becomes another program.
    Script("launch", "#!/bin/sh\nexec " + In("other/prog") + " -f /dev/null\n");
    fs::create_symlink(dir() / "wrapper.sh", dir() / "wraplink");
    fs::create_symlink(dir() / "wrap" / "prog", dir() / "viewer");
    // Resolved because the cases compare it with the executable a running process reports, which
    // is a real path even where /bin/sh is a link.
    shell_ = fs::canonical("/bin/sh").string();
  }

  const fs::path& dir() const { return dir_.path(); }
  std::string Prog() const { return (dir() / "bin" / "prog").string(); }
  std::string In(const std::string& name) const { return (dir() / name).string(); }

  // The temporary ofstream closes at the end of the first statement, so the text is on disk before
  // the file is made runnable (owner read, write and execute only).
  void Script(const std::string& name, const std::string& text) {
    std::ofstream(dir() / name) << text;
    fs::permissions(dir() / name, fs::perms::owner_all);
  }

  testing::TempMachine machine_;
  testing::TempDir dir_;
  std::string shell_;
};

TEST_F(ProgramMatchTest, AProcessIsTheCommandsProgramThroughLinksPathArgvZeroAndScripts) {
  struct Case {
    std::string label;
    std::string command;
    std::vector<std::string> process;
    std::string cwd;
    std::string runs;  // the process's executable once it is under way
    bool matches;
  };
  const std::string prog = Prog();
  const std::string other = In("other/prog");
  const Case cases[] = {
      {"the program by its path", prog + " 600", {prog, "600"}, "", prog, true},
      {"the program by its path, quoted", "\"" + prog + "\" /x", {prog, "600"}, "", prog, true},
      {"a link chain started as itself", In("l1") + " 600", {In("l1"), "600"}, "", prog, true},
      {"a link chain: its program however started", In("l1"), {prog, "600"}, "", prog, true},
      {"a bare name through the program folders and a link",
       "sh -c x",
       {shell_, "-c", "sleep 600; exit 0"},
       "",
       shell_,
       true},
      {"a wrapper of the program's name that became it",
       In("wrap/prog"),
       {In("wrap/prog")},
       "",
       prog,
       true},
      {"a link to a wrapper of the program's name that became it",
       In("viewer"),
       {In("viewer")},
       "",
       prog,
       true},
      {"a script: its interpreter running it",
       In("wrapper.sh"),
       {In("wrapper.sh")},
       "",
       shell_,
       true},
      {"a script through a link", In("wraplink"), {In("wraplink")}, "", shell_, true},
      {"a script run as a relative path",
       In("wrapper.sh"),
       {"/bin/sh", "wrapper.sh"},
       dir().string(),
       shell_,
       true},
      {"a script of \"#!/usr/bin/env sh\"", In("envwrapper"), {In("envwrapper")}, "", shell_, true},
      {"a script whose \"#!\" line has an option",
       In("optwrapper"),
       {In("optwrapper")},
       "",
       shell_,
       true},
      {"a program not found: its name", In("absent/prog") + " 600", {prog, "600"}, "", prog, true},
      {"the interpreter running another script",
       In("wrapper.sh"),
       {In("other.sh")},
       "",
       shell_,
       false},
      {"a program reading the script",
       In("wrapper.sh"),
       {"/usr/bin/tail", "-f", In("wrapper.sh")},
       "",
       fs::canonical("/usr/bin/tail").string(),
       false},
      {"the script's own program", In("wrapper.sh"), {prog, "600"}, "", prog, false},
      {"another program of the same name, started through a link",
       prog,
       {In("alias"), "-f", "/dev/null"},
       "",
       other,
       false},
  };
  // The last four cases must not match: another script under the same shell, tail merely reading
  // the script, the bin/prog the script starts, and other/prog started through alias despite
  // sharing bin/prog's file name. The missing-program case matches because, with no file to
  // resolve, only the name prog is left to compare.
  for (const Case& c : cases) {
    ProgramMatch match = ProgramMatch::FromCommandLine(machine_.machine(), c.command);
    // The relative-path case runs in dir() so that the shell finds "wrapper.sh".
    ChildProcess child(c.process, {}, c.cwd);
    testing::ProcessGroupStop group(child.pid());
    std::optional<ProcessImage> image;
    ASSERT_TRUE(testing::WaitUntil([&] {
      image = ReadProcessImage(child.pid());
      // Its arguments come a moment after its executable.
      return image && image->executable == c.runs && image->args.size() >= 2;
    })) << c.label;
    EXPECT_EQ(image->pid, child.pid());
    EXPECT_EQ(match.Matches(*image), c.matches) << c.label << ": " << image->executable;
  }
}

TEST_F(ProgramMatchTest, TheProcessTheProgramStartedAsMatchesWhateverItRunsWhileItLives) {
  ChildProcess child({In("launch")});
  ChildProcess other({In("other/prog"), "-f", "/dev/null"});
  std::optional<ProcessImage> image, other_image;
  ASSERT_TRUE(testing::WaitUntil([&] {
    image = ReadProcessImage(child.pid());
    other_image = ReadProcessImage(other.pid());
    return image && image->executable == In("other/prog") && image->args.size() >= 2 &&
           other_image && other_image->executable == In("other/prog");
  }));
  const ProgramMatch match = ProgramMatch::FromCommandLine(machine_.machine(), In("launch"));
  EXPECT_FALSE(match.Matches(*image)) << "nothing of the wrapper is left to see";

  // The record pairs the pid with its start time. Counting it makes the match accept this very
  // process whatever it exec'd into, but not the other process running the same other/prog.
  std::optional<StartedProcess> started = StartedProcessOf(child.pid());
  ASSERT_TRUE(started);
  EXPECT_EQ(started->pid, child.pid());
  ProgramMatch counted = match;
  counted.CountStartedProcess(*started);
  EXPECT_TRUE(counted.Matches(*image));
  EXPECT_TRUE(counted.MatchesOnlyAsStarted(*image));
  EXPECT_FALSE(counted.Matches(*other_image)) << "another process of the program it became";
  EXPECT_FALSE(counted == match);
  ProgramMatch reused = match;
  // A start time one off stands for an earlier process that held the same pid, so it must not make
  // the current one match.
  reused.CountStartedProcess({started->pid, started->start_time + 1});
  EXPECT_FALSE(reused.Matches(*image)) << "a record of an earlier process of the pid";

  // The program by its own rules as well: not only as started.
  ProgramMatch by_path = ProgramMatch::FromCommandLine(machine_.machine(), In("other/prog"));
  by_path.CountStartedProcess(*started);
  EXPECT_TRUE(by_path.Matches(*image));
  // by_path matches other/prog by its own rules, so the started record is not the only reason it
  // matches.
  EXPECT_FALSE(by_path.MatchesOnlyAsStarted(*image));

  child.Stop();
  EXPECT_FALSE(StartedProcessOf(child.pid()));
  // The image was read while the child lived, so Matches must check that the recorded process
  // still exists rather than trust the stored image.
  EXPECT_FALSE(counted.Matches(*image)) << "the process has ended";
}

TEST_F(ProgramMatchTest, AProgramKnownByItsNameIsItsExecutablesNameOnly) {
  ChildProcess child({In("alias"), "-f", "/dev/null"});
  std::optional<ProcessImage> image;
  ASSERT_TRUE(testing::WaitUntil([&] {
    image = ReadProcessImage(child.pid());
    // Its arguments come a moment after its executable.
    return image && image->executable == In("other/prog") && image->args.size() >= 3;
  }));
  EXPECT_EQ(image->args, (std::vector<std::string>{In("alias"), "-f", "/dev/null"}));
  // FromName compares the executable's file name, so "PROG.EXE" fits a file called prog while
  // argv[0], "alias", is ignored.
  EXPECT_TRUE(ProgramMatch::FromName("PROG.EXE").Matches(*image));
  EXPECT_FALSE(ProgramMatch::FromName("ALIAS.EXE").Matches(*image)) << "argv[0] counts for a "
                                                                       "command only";
  // The name comes back in that same upper-case ".EXE" form, and as nothing once the process has
  // ended.
  EXPECT_EQ(ProcessProgramName(child.pid()), "PROG.EXE");
  child.Stop();
  EXPECT_FALSE(ReadProcessImage(child.pid()));
  EXPECT_FALSE(ProcessProgramName(child.pid()));
}

}  // namespace
}  // namespace kavu::platform

/*
 * Checks the crash gate in two parts. CrashLines must pick allocator, sanitizer and crash-signal
 * reports out of text, and nothing else. TakeCrashFindings must report each new such line of
 * watched folders and child output files once, plus children that died of SIGSEGV or SIGABRT, but
 * not ones ended by SIGKILL or by a destructor. The DISABLED_ probes run only in separate runs of
 * this binary, so the last test can watch a crash fail a test without failing itself.
 */
#include "tests/support/crash_gate.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "platform/base/child_wait.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace kavu::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One input line and whether CrashLines must report it.
struct LineCase {
  const char* line;
  bool crash;
};

TEST(CrashGateTest, TellsCrashLinesFromOrdinaryOnes) {
  const std::string segv = platform::ChildSignalLine("Xvfb", 41, SIGSEGV);
  const std::string abrt = platform::ChildSignalLine("kavu-winlogon", 42, SIGABRT);
  const std::string kill = platform::ChildSignalLine("openbox", 43, SIGKILL);
  const std::string term = platform::ChildSignalLine("kavu-winlogon", 44, SIGTERM);
  // Lines for SIGKILL and SIGTERM, and ordinary log lines that merely mention corruption or
  // signals, must not count.
  const LineCase cases[] = {
      {segv.c_str(), true},
      {abrt.c_str(), true},
      {kill.c_str(), false},
      {term.c_str(), false},
      // The event log's line of the same report.
      {"2026-12-17 12:00:00\tTermService\t1\t0\t0\tTermService\tchild Xvfb (pid 9) ended by "
       "signal 7 (SIGBUS)",
       true},
      {"double free or corruption (out)", true},
      {"corrupted size vs. prev_size", true},
      {"corrupted double-linked list", true},
      {"malloc(): corrupted top size", true},
      {"free(): invalid pointer", true},
      {"munmap_chunk(): invalid pointer", true},
      {"*** stack smashing detected ***: terminated", true},
      {"==1234==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010", true},
      {"==1234==ERROR: LeakSanitizer: detected memory leaks", true},
      {"platform/quellan/quellan.cpp:120:7: runtime error: member call on null pointer", true},
      {"2026-12-17 12:00:00 termsrv: session 1 logged off", false},
      {"the registry hive TS1 is corrupted: restored from its copy", false},
      {"logon of alice refused: the user name or password is incorrect", false},
      {"child openbox (pid 5) ended by signals of its own", false},
  };
  for (const LineCase& c : cases) {
    // Each line sits between two harmless ones, so the result must be exactly that line and not
    // the whole text.
    const std::vector<std::string> lines = CrashLines(std::string("before\n") + c.line + "\nafter");
    EXPECT_EQ(lines, c.crash ? std::vector<std::string>{c.line} : std::vector<std::string>{})
        << c.line;
  }
}

TEST(CrashGateTest, FindsWhatIsNewInTheFilesOfAWatchedFolderOnce) {
  TempDir dir;
  fs::create_directories(dir.path() / "TS1" / "services");
  const fs::path out = dir.path() / "TS1" / "services" / "sessions.out";
  const fs::path other = dir.path() / "TS1" / "services" / "notes.txt";
  std::ofstream(out) << "started\nfree(): invalid pointer\n";
  // Only the .out file is reported; the .txt file's line would match but is never looked at.
  std::ofstream(other) << "double free or corruption (out)\n";  // not an output file
  EXPECT_EQ(TakeCrashFindings(),
            std::vector<std::string>{out.string() + ": free(): invalid pointer"});
  EXPECT_TRUE(TakeCrashFindings().empty()) << "found twice";
  // A line still being written counts once it is whole.
  std::ofstream(out, std::ios::app) << "double free or corr";
  EXPECT_TRUE(TakeCrashFindings().empty());
  std::ofstream(out, std::ios::app) << "uption (fasttop)\n";
  EXPECT_EQ(TakeCrashFindings(),
            std::vector<std::string>{out.string() + ": double free or corruption (fasttop)"});
}

TEST(CrashGateTest, LooksAtAFolderOnceMoreWhenItGoes) {
  fs::path out;
  {
    TempDir dir;
    out = dir.path() / "termsrv.log";
    // The folder is removed at the end of this scope, before any take, yet its file's line must
    // still be found.
    std::ofstream(out) << "corrupted size vs. prev_size\n";
  }
  EXPECT_EQ(TakeCrashFindings(),
            std::vector<std::string>{out.string() + ": corrupted size vs. prev_size"});
}

TEST(CrashGateTest, AnOutputFileCountsFromWhenItIsWatched) {
  const std::string outside =
      (fs::temp_directory_path() / ("crash-gate-" + std::to_string(getpid()) + ".out")).string();
  // This line predates the child, so it must not be reported; only what the child appends counts.
  std::ofstream(outside) << "double free or corruption (out)\n";  // an earlier run's
  {
    ChildProcess child({"/bin/sh", "-c", "echo 'malloc(): corrupted top size'"}, {}, "", outside);
    EXPECT_EQ(child.Wait(5s), 0);
  }
  // Removing the file before the take shows the finding was already recorded while the file
  // existed.
  fs::remove(outside);
  EXPECT_EQ(TakeCrashFindings(),
            std::vector<std::string>{outside + ": malloc(): corrupted top size"});
}

TEST(CrashGateTest, AProgramThatDiesOfACrashSignalIsFoundAndOneKilledIsNot) {
  {
    ChildProcess segv({"/bin/sh", "-c", "kill -SEGV $$"});
    // Wait gives -1 for a program that died by a signal.
    EXPECT_EQ(segv.Wait(5s), -1);
    EXPECT_FALSE(segv.running());
  }
  RunProgram({"/bin/sh", "-c", "kill -ABRT $$"});
  {
    ChildProcess killed({"/bin/sh", "-c", "kill -KILL $$"});
    killed.Wait(5s);
    ChildProcess stopped({"/bin/sleep", "30"});  // its destructor ends it by signal
  }
  // SIGKILL and the destructor's stop signal must not be reported, so exactly two findings remain:
  // SEGV first, then ABRT from RunProgram.
  const std::vector<std::string> found = TakeCrashFindings();
  ASSERT_EQ(found.size(), 2u) << ::testing::PrintToString(found);
  EXPECT_NE(found[0].find("child /bin/sh (pid "), std::string::npos) << found[0];
  EXPECT_NE(found[0].find("ended by signal 11 (SIGSEGV)"), std::string::npos) << found[0];
  EXPECT_NE(found[1].find("ended by signal 6 (SIGABRT)"), std::string::npos) << found[1];
}

// Run by the test below in a binary of their own, with the gate at work.
TEST(CrashGateProbe, DISABLED_AProgramDiesOfSegv) {
  ChildProcess child({"/bin/sh", "-c", "kill -SEGV $$"});
  child.Wait(5s);
}

TEST(CrashGateProbe, DISABLED_AServiceWritesOfACorruptedHeap) {
  TempDir dir;
  fs::create_directories(dir.path() / "services");
  std::ofstream(dir.path() / "services" / "termservice.out") << "corrupted double-linked list\n";
}

TEST(CrashGateProbe, DISABLED_AProgramIsKilled) {
  ChildProcess child({"/bin/sh", "-c", "kill -KILL $$"});
  child.Wait(5s);
}

TEST(CrashGateTest, FailsTheTestDuringWhichAProcessCrashed) {
  const struct {
    const char* probe;
    bool fails;
  } cases[] = {{"AProgramDiesOfSegv", true},
               {"AServiceWritesOfACorruptedHeap", true},
               {"AProgramIsKilled", false}};
  for (const auto& c : cases) {
    // /proc/self/exe reruns this test binary; the filter plus --gtest_also_run_disabled_tests
    // selects a single DISABLED_ probe.
    RunResult r = RunProgram({"/proc/self/exe",
                              std::string("--gtest_filter=CrashGateProbe.DISABLED_") + c.probe,
                              "--gtest_also_run_disabled_tests"});
    // Exit code 1 means the gate failed the probe; the killed program must leave the run passing
    // with 0.
    EXPECT_EQ(r.exit_code, c.fails ? 1 : 0) << c.probe << "\n" << r.output;
    EXPECT_EQ(r.output.find("a process of this test crashed") != std::string::npos, c.fails)
        << c.probe << "\n"
        << r.output;
    if (c.fails) {
      // The failure must be charged to the probe test by name.
      EXPECT_NE(r.output.find(std::string("[  FAILED  ] CrashGateProbe.DISABLED_") + c.probe),
                std::string::npos)
          << r.output;
    }
  }
}

}  // namespace
}  // namespace kavu::testing

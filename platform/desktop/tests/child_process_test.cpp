/*
 * Tests the child-process launcher with real programs from /bin. It covers which descriptors a
 * child inherits and how failures to exec are reported. It checks that stopping ends children that
 * ignore SIGTERM or cannot take it, and reaps them. It checks that PATH lookups skip relative
 * entries. Each test reaps or kills the children it starts.
 */
#include "platform/desktop/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

using testing::TempDir;
using testing::WaitUntil;

TEST(ChildProcessTest, RunsWithOutputAndHandedDescriptorOnly) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ChildLaunch launch;
  // Lists the descriptors the program holds, then writes on the handed one.
  launch.argv = {"/bin/sh", "-c", "ls /proc/$$/fd; echo handed >&3"};
  launch.env = {"PATH=/usr/bin:/bin"};
  launch.output = dir.path() / "out.log";
  launch.pass_fd = fds[1];
  std::string error;
  pid_t pid = SpawnChild(launch, &error);
  // The test's copy of the write end is closed at once, so only the child holds it: a child that
  // never writes makes read return 0 rather than block.
  close(fds[1]);
  ASSERT_GT(pid, 0) << error;
  // A group of its own has the child's pid as its group id.
  EXPECT_EQ(getpgid(pid), pid);
  ASSERT_TRUE(WaitUntil([&] { return !ChildRunning(pid); }));
  char buf[16] = {};
  // "handed\n" is 7 bytes.
  EXPECT_EQ(read(fds[0], buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "handed\n");
  close(fds[0]);
  // The shell holds its standard three and the handed one, nothing of the test.
  std::string listed = testing::ReadFileText(launch.output);
  std::istringstream lines(listed);
  std::string fd;
  while (lines >> fd) EXPECT_LE(std::stoi(fd), 3) << listed;
}

TEST(ChildProcessTest, ReportsAProgramThatCannotRun) {
  TempDir dir;
  std::filesystem::path plain = dir.path() / "not-executable";
  // std::ofstream creates the file without an execute bit, so exec must fail with permission
  // denied.
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    std::vector<std::string> argv;
    std::string expect;
  };
  for (const Case& c : std::vector<Case>{{{"/nonexistent/prog"}, "No such file"},
                                         {{plain.string()}, "Permission denied"},
                                         {{}, "no program"}}) {
    ChildLaunch launch;
    launch.argv = c.argv;
    std::string error;
    EXPECT_EQ(SpawnChild(launch, &error), -1);
    EXPECT_NE(error.find(c.expect), std::string::npos) << error;
  }
}

TEST(ChildProcessTest, StopKillsAProgramThatIgnoresTerm) {
  ChildLaunch launch;
  // The shell ignores SIGTERM, so only the SIGKILL after the 200 ms grace ends it; the bound of 3
  // seconds shows that the given grace, not the default, was used.
  launch.argv = {"/bin/sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"};
  std::string error;
  pid_t pid = SpawnChild(launch, &error);
  ASSERT_GT(pid, 0) << error;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the trap be set
  auto start = std::chrono::steady_clock::now();
  StopChild(pid, std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(ChildRunning(pid));
  // Reaped and gone, its group with it.
  EXPECT_EQ(kill(pid, 0), -1);
}

TEST(ChildProcessTest, FindProgramSkipsRelativePathEntries) {
  TempDir dir;
  std::filesystem::path prog = dir.path() / "kavu-probe-program";
  std::ofstream(prog) << "#!/bin/sh\n";
  std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
  std::string saved_path = getenv("PATH");
  std::filesystem::path saved_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Both entries are relative, so neither is searched even though the program sits in the current
  // directory; "sh" is then found through the /usr/bin fallback.
  setenv("PATH", ".:bin", 1);
  EXPECT_EQ(FindProgram("kavu-probe-program"), std::filesystem::path());
  EXPECT_EQ(FindProgram("sh"), std::filesystem::path("/usr/bin/sh"));
  setenv("PATH", dir.path().c_str(), 1);
  EXPECT_EQ(FindProgram("kavu-probe-program"), prog);
  setenv("PATH", saved_path.c_str(), 1);
  std::filesystem::current_path(saved_cwd);
}

// The signal mask of `pid` named `field` ("SigIgn", "SigBlk") in /proc/PID/status.
uint64_t SignalMask(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0)
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  // All bits set when the field is missing, so an absent field never reads as an empty mask.
  return ~0ull;
}

TEST(ChildProcessTest, AChildEndingWithItsParentOutlivesTheThreadThatStartedIt) {
  // Services ignore SIGPIPE; their programs must not.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  pid_t pid = -1;
  std::string error;
  std::thread starter([&] {
    ChildLaunch launch;
    launch.argv = {"/bin/sleep", "30"};
    launch.parent_death_signal = SIGKILL;
    // The thread has ended before the check, so a child still running 300 ms later was not tied to
    // that thread's life.
    pid = SpawnChild(launch, &error);
  });
  starter.join();
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_GT(pid, 0) << error;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(ChildRunning(pid)) << "the child ended with the thread that started it";
  // SigIgn is a hex mask in which bit n-1 stands for signal n.
  EXPECT_EQ(SignalMask(pid, "SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
  StopChild(pid);
}

TEST(ChildProcessTest, StopChildrenEndsAndReapsEachWhateverItDoesWithTerm) {
  struct Case {
    const char* name;
    const char* script;
    bool stopped;  // SIGSTOP before the stop: it takes no signal but SIGKILL
  };
  const Case cases[] = {
      {"ends at SIGTERM", "while :; do sleep 0.05; done", false},
      {"ignores SIGTERM", "trap '' TERM; while :; do sleep 0.05; done", false},
      {"stopped", "while :; do sleep 0.05; done", true},
  };
  std::vector<pid_t> pids;
  testing::KillAtScopeEnd killer(pids);  // whatever became of them
  for (const Case& c : cases) {
    ChildLaunch launch;
    launch.argv = {"/bin/sh", "-c", c.script};
    std::string error;
    const pid_t pid = SpawnChild(launch, &error);
    ASSERT_GT(pid, 0) << c.name << ": " << error;
    pids.push_back(pid);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    // SIGSTOP cannot be caught, and a stopped process does not act on SIGTERM, so only SIGKILL
    // ends this one.
    if (cases[i].stopped) kill(pids[i], SIGSTOP);
  }
  // The trap is set before the stop begins.
  ASSERT_TRUE(WaitUntil([&] { return (SignalMask(pids[1], "SigIgn") >> (SIGTERM - 1) & 1) != 0; }));

  StopChildren(pids, std::chrono::milliseconds(300));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_FALSE(ChildRunning(pids[i]));
    // Reaped: no zombie is left, and the pid is no child of ours any more.
    EXPECT_EQ(kill(pids[i], 0), -1);
    // waitpid fails on a pid that is no longer a child of ours, which shows it was reaped and not
    // left as a zombie.
    EXPECT_EQ(waitpid(pids[i], nullptr, WNOHANG), -1);
  }
}

}  // namespace
}  // namespace kavu::platform

// Ending a session's processes on a machine of the test's own.
#include "platform/sessions/session_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/desktop/child_process.h"
#include "platform/services/detached_process.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::WaitUntil;

bool Gone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

TEST(EndSessionProcessesTest, TheExclusionListKeepsItsProgramsAndTheRestEnds) {
  testing::TempMachine tm;
  // Copies of sleep under the names to keep.
  const std::filesystem::path kept = tm.root() / "openbox";
  const std::filesystem::path kept_other_case = tm.root() / "Xvfb";
  for (const auto& copy : {kept, kept_other_case})
    std::filesystem::copy_file(FindProgram("sleep"), copy);
  const std::string root = tm.machine().RootEnvironmentEntry();
  ChildProcess program({FindProgram("sleep").string(), "30"}, {root, "KAVU_SESSION=9"});
  ChildProcess machinery({kept.string(), "30"}, {root, "KAVU_SESSION=9"});
  ChildProcess display({kept_other_case.string(), "30"}, {root, "KAVU_SESSION=9"});
  ChildProcess other_session({FindProgram("sleep").string(), "30"}, {root, "KAVU_SESSION=8"});
  ASSERT_TRUE(WaitUntil([&] { return SessionProcesses(tm.machine(), 9).size() == 3; }, 20s));

  EXPECT_TRUE(EndSessionProcesses(tm.machine(), 9, -1, 2s, {"OPENBOX.EXE", "xvfb.exe"}));
  EXPECT_TRUE(Gone(program.pid())) << "the ended program was not reaped, or still runs";
  EXPECT_TRUE(machinery.running());
  EXPECT_TRUE(display.running());
  EXPECT_TRUE(other_session.running());

  // Without the list, they end too.
  EXPECT_TRUE(EndSessionProcesses(tm.machine(), 9, -1));
  EXPECT_TRUE(Gone(machinery.pid()));
  EXPECT_TRUE(Gone(display.pid()));
  EXPECT_TRUE(other_session.running());
}

// Gone, or a zombie of another parent's (an orphan's own reaper may be slow).
bool GoneOrZombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  return line.empty() || line.find(") Z ") != std::string::npos;
}

TEST(EndUserProcessesTest, EndsOnlyTheProcessesOfAnAccountOfTheEmulatedMachine) {
  if (geteuid() != 0) GTEST_SKIP() << "starting programs as others needs root";
  // Every uid used is of a range reserved for this test: a refusal that fails ends only the
  // test's own processes (never root's, never another machine's).
  testing::TempMachine tm;
  testing::TempMachine other;
  const IdRange ids = tm.machine().config().ids;
  const IdRange other_ids = other.machine().config().ids;
  ASSERT_FALSE(ids.empty() || other_ids.empty());
  MachineConfig host_config = testing::TempMachine::DefaultConfig();
  host_config.host = true;
  testing::TempMachine host(host_config);
  struct Case {
    const char* name;
    const Machine* machine;
    uid_t uid;
    bool ends;
  };
  const Case cases[] = {
      {"an account of the machine", &tm.machine(), ids.first + 7, true},
      {"an account of another machine", &tm.machine(), other_ids.first + 7, false},
      {"a --host machine", &host.machine(), other_ids.first + 7, false},
  };
  std::vector<pid_t> pids;
  testing::KillAtScopeEnd killer(pids);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DetachedLaunch launch;
    launch.argv = {FindProgram("sleep").string(), "30"};
    launch.identity = ProcessIdentity{c.uid, c.uid, {c.uid}};
    std::string error;
    const pid_t pid = SpawnDetached(launch, &error);
    ASSERT_GT(pid, 0) << error;
    pids.push_back(pid);
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::vector<pid_t> of = UserProcesses(c.uid);
          return std::find(of.begin(), of.end(), pid) != of.end();
        },
        5s));
    EXPECT_EQ(EndUserProcesses(*c.machine, c.uid, 200ms), c.ends);
    EXPECT_EQ(GoneOrZombie(pid), c.ends);
  }
}

TEST(KillProcessesTest, EndsEachAtOnceAndReapsTheCallersChildren) {
  struct Case {
    const char* name;
    bool child;    // the caller's own child, or a process that is none
    bool stopped;  // SIGSTOP before: it takes no signal but SIGKILL
  };
  const Case cases[] = {
      {"a child that ignores SIGTERM", true, false},
      {"a stopped child", true, true},
      {"no child of the caller's, ignoring SIGTERM", false, false},
  };
  const std::string script = "trap '' TERM; while :; do sleep 0.05; done";
  std::vector<pid_t> pids;
  testing::KillAtScopeEnd killer(pids);  // whatever became of them
  for (const Case& c : cases) {
    std::string error;
    pid_t pid = -1;
    if (c.child) {
      ChildLaunch launch;
      launch.argv = {"/bin/sh", "-c", script};
      pid = SpawnChild(launch, &error);
    } else {
      DetachedLaunch launch;
      launch.argv = {"/bin/sh", "-c", script};
      pid = SpawnDetached(launch, &error);
    }
    ASSERT_GT(pid, 0) << c.name << ": " << error;
    pids.push_back(pid);
    if (c.stopped) kill(pid, SIGSTOP);
  }
  // Never a group: these are passed over, where kill() would take them for whole groups.
  std::vector<pid_t> given = pids;
  given.insert(given.begin(), {0, -1});

  EXPECT_TRUE(KillProcesses(given, 20s));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(GoneOrZombie(pids[i]));
    if (cases[i].child) {
      EXPECT_EQ(waitpid(pids[i], nullptr, WNOHANG), -1) << "not reaped";
    }
  }
  // With nothing to kill, there is nothing to wait for.
  EXPECT_TRUE(KillProcesses({0, -1}, 0ms));
}

}  // namespace
}  // namespace kavu::platform

// Ending a session's processes on a machine of the test's own.
#include "platform/sessions/session_processes.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>

#include "platform/desktop/child_process.h"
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

}  // namespace
}  // namespace kavu::platform

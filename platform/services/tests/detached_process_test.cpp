#include "platform/services/detached_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "platform/services/service_status.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A caller that blocks the stop signals (as a program waiting for them with sigwait does)
// must not hand that mask on: a service started so could never be stopped.
TEST(SpawnDetachedTest, TheProgramStartsWithNoSignalBlocked) {
  testing::TempDir dir;
  const std::filesystem::path output = dir.path() / "out";
  sigset_t stop, before;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &before), 0);

  DetachedLaunch launch;
  launch.argv = {"/bin/cat", "/proc/self/status"};  // no shell: a shell clears its mask itself
  launch.env = {"PATH=/usr/bin:/bin"};
  launch.cwd = dir.path();
  launch.output = output;
  std::string error;
  pid_t pid = SpawnDetached(launch, &error);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_GT(pid, 0) << error;

  bool finished =
      testing::WaitUntil([&] { return ReadFile(output).find("SigIgn:") != std::string::npos; });
  if (ProcessAlive(pid, 0)) kill(pid, SIGKILL);
  ASSERT_TRUE(finished) << ReadFile(output);
  EXPECT_NE(ReadFile(output).find("SigBlk:\t0000000000000000\n"), std::string::npos)
      << ReadFile(output);
}

}  // namespace
}  // namespace kavu::platform

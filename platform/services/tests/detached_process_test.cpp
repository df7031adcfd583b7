#include "platform/services/detached_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/services/service_status.h"
#include "tests/support/as_other_user.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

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

  bool finished = testing::WaitUntil(
      [&] { return testing::ReadFileText(output).find("SigIgn:") != std::string::npos; });
  if (ProcessAlive(pid, 0)) kill(pid, SIGKILL);
  ASSERT_TRUE(finished) << testing::ReadFileText(output);
  EXPECT_NE(testing::ReadFileText(output).find("SigBlk:\t0000000000000000\n"), std::string::npos)
      << testing::ReadFileText(output);
}

// A program started as a user has that user's uid, gid and groups from its first instruction,
// and cannot take root back; it starts in a folder of the user's that root's caller need not
// reach as that user.
TEST(SpawnDetachedTest, TheProgramRunsAsTheIdentityItIsGiven) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another user";
  testing::TempDir dir;
  const std::filesystem::path output = dir.path() / "out";
  const std::filesystem::path home = dir.path() / "home";
  std::filesystem::create_directories(home);
  ASSERT_EQ(chown(home.c_str(), 0x7ffe0001, 0x7ffe0001), 0);
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  DetachedLaunch launch;
  launch.argv = {"/bin/cat", "/proc/self/status"};
  launch.env = {"PATH=/usr/bin:/bin"};
  launch.cwd = home;
  launch.output = output;
  launch.identity = ProcessIdentity{0x7ffe0001, 0x7ffe0001, {0x7ffe0001, 0x7ffe0002}};
  std::string error;
  pid_t pid = SpawnDetached(launch, &error);
  ASSERT_GT(pid, 0) << error;
  bool finished = testing::WaitUntil(
      [&] { return testing::ReadFileText(output).find("SigIgn:") != std::string::npos; });
  if (ProcessAlive(pid, 0)) kill(pid, SIGKILL);
  ASSERT_TRUE(finished) << testing::ReadFileText(output);
  const std::string status = testing::ReadFileText(output);
  const std::string id = std::to_string(0x7ffe0001);
  EXPECT_NE(status.find("Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\n"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("Gid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\n"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("Groups:\t" + id + " " + std::to_string(0x7ffe0002) + " \n"),
            std::string::npos)
      << status;
}

// A caller that is not root cannot start a program as someone else: nothing runs at all, rather
// than the program running as the caller.
TEST(SpawnDetachedTest, AnIdentityTheCallerCannotTakeOnIsRefusedAndNothingRuns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to a user first";
  testing::TempDir dir;
  const std::filesystem::path marker = dir.path() / "ran";
  testing::OtherUserResult result = testing::RunAsNobody(dir.path() / "m", [&](std::string* text) {
    DetachedLaunch launch;
    launch.argv = {"/usr/bin/touch", marker.string()};
    launch.env = {"PATH=/usr/bin:/bin"};
    launch.identity = ProcessIdentity{0x7ffe0001, 0x7ffe0001, {0x7ffe0001}};
    std::string error;
    pid_t pid = SpawnDetached(launch, &error);
    *text = error;
    return pid < 0 ? 0 : 1;
  });
  EXPECT_EQ(result.exit_code, 0) << result.text;
  EXPECT_FALSE(result.text.empty());
  // The caller's child opened the folder to everyone: a program run as the caller would leave
  // the file.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace kavu::platform

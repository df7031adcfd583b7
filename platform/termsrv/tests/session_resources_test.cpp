/*
 * Checks that SessionResources, on a fresh start, ends what an earlier server on the same machine
 * left behind. That includes processes it recorded, processes whose environment marks them as
 * belonging to a session of this machine, the folders it recorded, the session's channel socket
 * and the session table entries. Recorded processes run inside a single scope and are never ended
 * there, so they stay in the resources file for the next SessionResources to read. A record whose
 * start time no longer matches the running pid must be left alone.
 */
#include "platform/termsrv/session_resources.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/services/service_status.h"
#include "platform/sessions/channel_protocol.h"
#include "platform/sessions/session_table.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::WaitUntil;

// A socket bound at `path`, as a session's channel server leaves it.
void BindSocket(const fs::path& path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The zero-initialised address and size minus one keep sun_path terminated even for a long path.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Closing the descriptor leaves the socket file on disk, as a server that died would.
  close(fd);
}

TEST(SessionResourcesTest, EndsWhatADeadServerLeftButNeverAProcessThatReusedARecordedPid) {
  testing::TempMachine tm;
  const Machine& machine = tm.machine();
  const std::string root = machine.RootEnvironmentEntry();
  ChildProcess recorded({"/bin/sleep", "30"});
  ChildProcess reused({"/bin/sleep", "30"});  // its pid is recorded for an earlier process
  ChildProcess marked({"/bin/sleep", "30"}, {root, "KAVU_SESSION=2"});
  ChildProcess console({"/bin/sleep", "30"}, {root});
  ChildProcess other_machine({"/bin/sleep", "30"}, {"KAVU_ROOT=/elsewhere", "KAVU_SESSION=2"});
  fs::path folder = tm.root() / "display-folder";
  fs::create_directories(folder / "inside");
  SessionInfo old;
  old.id = 4;
  old.user = "alice";
  ASSERT_TRUE(SessionTable(machine).Put(old));
  fs::create_directories(ChannelSocketPath(machine, 4).parent_path());
  ASSERT_NO_FATAL_FAILURE(BindSocket(ChannelSocketPath(machine, 4)));
  // Waits until marked shows a start time in /proc, so the scan for leftovers can see it.
  ASSERT_TRUE(WaitUntil([&] { return ProcessStartTime(marked.pid()).has_value(); }));

  {
    SessionResources dead_server(machine);
    dead_server.AddProcess(recorded.pid());
    dead_server.AddFolder(folder);
  }
  const uint64_t start = ProcessStartTime(reused.pid()).value();
  // Records reused's pid with a start time one below its real one. The record then names an
  // earlier process that had the same pid, and EndLeftovers must skip it.
  std::ofstream(machine.DataDirectory("sessions") / "resources", std::ios::app)
      << "process " << reused.pid() << " " << start - 1 << "\n";

  std::string log;
  SessionResources next(machine);
  next.EndLeftovers([&](const std::string& line) { log += line + "\n"; });
  for (ChildProcess* gone : {&recorded, &marked})
    EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(gone->pid(), 0); }, 5s)) << gone->pid();
  // console has the root entry but no KAVU_SESSION, and other_machine has a session under another
  // root: neither belongs to a session of this machine.
  for (ChildProcess* kept : {&reused, &console, &other_machine})
    EXPECT_TRUE(kept->running()) << kept->pid();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(ChannelSocketPath(machine, 4)));
  EXPECT_TRUE(SessionTable(machine).List().empty());
  // The two are recorded and marked.
  EXPECT_NE(log.find("ended 2 processes left by sessions"), std::string::npos) << log;
  // Nothing is left to end a second time.
  EXPECT_EQ(testing::ReadFileText(next.File()), "");
}

}  // namespace
}  // namespace kavu::platform

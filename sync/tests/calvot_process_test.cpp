/*
 * Runs the calvot binary in --run mode as a child process. It works against a temporary emulated
 * farm, with a fake peer on a loopback address private to this process. The first test seeds TS1
 * at version 1 against a peer at version 4, waits for the pull, then checks the stored files, the
 * sender addresses and which CALVOT.LOG got lines. The second holds a peer silent mid-pass and
 * checks that SIGTERM ends calvot within 1.5 s with status 0. Both skip when the fake peer cannot
 * be set up.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "shared/db_file_container.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_farm_peer.h"
#include "tests/support/temp_machine.h"

namespace kavu {
namespace {

using namespace std::chrono_literals;
using testing::FakeFarmPeer;
using Lines = std::vector<std::string>;

// Builds a machine config with only its name and address set.
platform::MachineConfig Server(const std::string& name, const std::string& address) {
  platform::MachineConfig config;
  config.name = name;
  config.address = address;
  return config;
}

// Loopback addresses of this test process alone, so that runs side by side never meet.
std::string Address(int n) {
  // Worked example: pid 1234 gives 127.(100 + 34).(8 % 250 + 3).n, which is 127.134.11.n. The
  // second octet stays in 100..249 and the third in 3..252.
  int pid = static_cast<int>(getpid());
  return "127." + std::to_string(100 + pid % 150) + "." + std::to_string((pid / 150) % 250 + 3) +
         "." + std::to_string(n);
}

// The read status is ignored, so callers see only whatever lines were read.
Lines ReadStoreFile(const platform::Machine& machine, const std::string& name) {
  Lines lines;
  ReadContainerFile(machine.StorePath().string(), name, &lines);
  return lines;
}

// Calvot as a process on an emulated server pulls from a peer with a higher version, talking
// from its machine's own address, and writes its log only because the file exists.
TEST(CalvotProcessTest, PullsAPeersConfigurationOnItsFirstPass) {
  testing::TempDir farm;
  platform::Machine ts1 = testing::MachineIn(farm, Server("TS1", Address(1)));
  testing::MachineIn(farm, Server("TS2", Address(2)));
  std::string store = ts1.StorePath().string();
  ASSERT_EQ(CreateContainer(store), StoreStatus::kOk);
  // The local version is 1, below the peer's 4, so the very first pass must pull.
  ASSERT_EQ(WriteContainerFile(store, "SL_FLAG.CNF", {"1"}), StoreStatus::kOk);
  ASSERT_EQ(WriteContainerFile(store, "BRAX_SVR.TXT", {"TS1", "TS2"}), StoreStatus::kOk);
  // SL_OLD.SIF matches *.SIF and is not in the peer's list, so the pull must delete it.
  ASSERT_EQ(WriteContainerFile(store, "SL_OLD.SIF", {"TS1,old,,Everyone,1"}), StoreStatus::kOk);
  // The empty file in the Velmgate folder is what makes calvot write its log.
  std::ofstream(ts1.VelmgateDirectory() / "CALVOT.LOG").close();
  // Calvot's current directory: not where its log is looked for.
  std::ofstream(ts1.SystemDirectory() / "CALVOT.LOG").close();

  std::map<std::string, Lines> peer_files = {{"SL_FLAG.CNF", {"4"}},
                                             {"BRAX_SVR.TXT", {"TS1", "TS2"}},
                                             {"SL_NOTE.SIF", {"TS2,notepad.exe,,Everyone,3"}}};
  std::unique_ptr<FakeFarmPeer> peer;
  try {
    // Port 30000 is where calvot sends its farm commands, and this peer answers them.
    peer = std::make_unique<FakeFarmPeer>(Address(2), 30000, [&](const std::string& line) {
      if (line == "GETCONF") return FakeFarmPeer::Reply(",SL_NOTE.SIF,SL_FLAG.CNF,BRAX_SVR.TXT");
      if (line.starts_with("GETFILE")) {
        // substr(7) drops the 7-character "GETFILE" prefix, leaving the file name. An unknown name
        // gets an empty reply.
        auto it = peer_files.find(line.substr(7));
        // Lines are joined with ESC, the separator SplitFileReply cuts on.
        return FakeFarmPeer::Reply(it == peer_files.end() ? ""
                                                          : platform::Join(it->second, "\x1b"));
      }
      return FakeFarmPeer::Reply("");
    });
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }

  // A 50 ms timer makes the first pass start about 50 ms after launch, because the first event
  // already passes.
  testing::ChildProcess calvot(
      {testing::ProgramPath("calvot").string(), "--run", "--timer-ms", "50"},
      {ts1.RootEnvironmentEntry()});
  // If the wait times out, calvot's log is printed to show how far the pass got.
  ASSERT_TRUE(
      testing::WaitUntil([&] { return ReadStoreFile(ts1, "SL_FLAG.CNF") == Lines{"4"}; }, 10s))
      << testing::ReadFileText(ts1.VelmgateDirectory() / "CALVOT.LOG");
  EXPECT_EQ(ReadStoreFile(ts1, "SL_NOTE.SIF"), peer_files["SL_NOTE.SIF"]);
  EXPECT_NE(ContainerFileExists(store, "SL_OLD.SIF"), StoreStatus::kOk);
  // Every connection must come from TS1's own address.
  for (const std::string& sender : peer->senders()) EXPECT_EQ(sender, Address(1));

  // calvot is stopped first, so no line is still being appended while the log is read.
  calvot.Stop();
  std::string log = testing::ReadFileText(ts1.VelmgateDirectory() / "CALVOT.LOG");
  EXPECT_NE(log.find("CALVOT> Update_from TS2 called.\r\n"), std::string::npos);
  EXPECT_NE(log.find("CALVOT> GetFile SL_FLAG.CNF\r\n"), std::string::npos);
  // The empty CALVOT.LOG in calvot's current directory must get no lines.
  EXPECT_EQ(testing::ReadFileText(ts1.SystemDirectory() / "CALVOT.LOG"), "");
}

// In the foreground too, a stop signal that comes while a pass waits for a peer ends the pass
// and the program at once.
TEST(CalvotProcessTest, AStopSignalDuringAPassEndsItAtOnce) {
  testing::TempDir farm;
  platform::Machine ts1 = testing::MachineIn(farm, Server("TS1", Address(1)));
  testing::MachineIn(farm, Server("TS2", Address(2)));
  std::string store = ts1.StorePath().string();
  ASSERT_EQ(CreateContainer(store), StoreStatus::kOk);
  ASSERT_EQ(WriteContainerFile(store, "BRAX_SVR.TXT", {"TS1", "TS2"}), StoreStatus::kOk);
  std::atomic<bool> release{false};
  std::unique_ptr<FakeFarmPeer> peer;
  try {
    // Takes the command and says nothing.
    peer = std::make_unique<FakeFarmPeer>(Address(2), 30000, [&](const std::string&) {
      testing::WaitUntil([&] { return release.load(); }, 30s);
      return std::string();
    });
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  // The destructor sets the flag on every way out of the test, ASSERT failures included, so the
  // peer's handler stops waiting.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } released{release};

  testing::ChildProcess calvot(
      {testing::ProgramPath("calvot").string(), "--run", "--timer-ms", "20"},
      {ts1.RootEnvironmentEntry()});
  // Waits until the counter request, the first command of a pass, has reached the peer; calvot is
  // then blocked on its reply.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        std::vector<std::string> lines = peer->lines();
        return std::find(lines.begin(), lines.end(), "GETFILESL_FLAG.CNF") != lines.end();
      },
      10s));
  ASSERT_EQ(kill(calvot.pid(), SIGTERM), 0);
  // 1500 ms is far below the 30 s the peer would hold on. Exit status 0 within that time shows the
  // stop check broke off the wait.
  EXPECT_EQ(calvot.Wait(1500ms), 0);
}

}  // namespace
}  // namespace kavu

// SRVLOAD and application loads asked over TCP of dronel on an emulated machine whose
// sessions and processes the test sets up.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "loadbalancer/tests/farm_client.h"
#include "platform/perfdata/proc_processes.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/sessions/session_table.h"
#include "shared/db_file_container.h"
#include "tests/support/child_process.h"
#include "tests/support/same_bytes.h"
#include "tests/support/temp_machine.h"

namespace kavu::loadbalancer {
namespace {

using namespace std::chrono_literals;
using kavu::testing::ChildProcess;
using kavu::testing::ProgramPath;
using platform::ConnectState;

std::string Reply(const std::string& text) { return text + std::string(1, '\0'); }

class DronelLoadTest : public ::testing::Test {
 protected:
  // A machine TS1 whose load files count only processes and sessions, so that the figures do
  // not depend on this host; NAP runs /bin/sleep with at most `nap_max` sessions.
  void MakeMachine(const std::string& os_version, const std::string& nap_max) {
    platform::MachineConfig config;
    config.name = "TS1";
    config.address = testing::UniqueLoopbackAddress();
    config.os_version = os_version;
    machine_.emplace(kavu::testing::MachineIn(dir_, config));
    const std::string store = machine_->StorePath().string();
    ASSERT_EQ(CreateContainer(store), StoreStatus::kOk);
    const std::vector<std::string> flags = {"0", "0", "1", "0", "1"};
    ASSERT_EQ(WriteContainerFile(store, "SL_GEN.LDI", flags), StoreStatus::kOk);
    ASSERT_EQ(WriteContainerFile(store, "SL_NAP.LDI", flags), StoreStatus::kOk);
    ASSERT_EQ(WriteContainerFile(store, "SL_NAP.SIF", {"TS1,/bin/sleep 600,/,Everyone," + nap_max}),
              StoreStatus::kOk);
    ASSERT_EQ(WriteContainerFile(store, "SL_NAP2.LDI", flags), StoreStatus::kOk);
    ASSERT_EQ(WriteContainerFile(store, "SL_NAP2.SIF", {"TS1,/bin/sleep,/,Everyone,2"}),
              StoreStatus::kOk);
  }

  void AddSession(uint32_t id, ConnectState state, const char* user) {
    platform::SessionInfo s;
    s.id = id;
    s.state = state;
    s.user = user;
    s.domain = "FARM";
    ASSERT_TRUE(platform::SessionTable(*machine_).Put(s));
  }

  // A sleeper of this machine in `session`, once its environment shows it.
  void AddSleeper(const std::string& session) {
    const std::string root = machine_->RootEnvironmentEntry();
    sleepers_.push_back(
        std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sleep", "600"},
                                       std::vector<std::string>{root, "KAVU_SESSION=" + session}));
    ChildProcess& s = *sleepers_.back();
    ASSERT_TRUE(kavu::testing::WaitUntil(
        [&] { return platform::perf::ProcessEnvironmentHas(s.pid(), root); }));
  }

  void StartDronel() {
    dronel_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{ProgramPath("dronel").string(), "--run", "--address",
                                 machine_->address(), "--port", "30000", "--pause-ms", "0"},
        std::vector<std::string>{machine_->RootEnvironmentEntry()});
    testing::FarmClient probe;
    ASSERT_TRUE(probe.Connect(machine_->address(), 30000, 10s)) << "dronel does not listen";
  }

  std::string Ask(const std::string& line) {
    return testing::Ask(machine_->address(), 30000, line + "\n");
  }

  kavu::testing::TempDir dir_;
  std::optional<platform::Machine> machine_;
  std::vector<std::unique_ptr<ChildProcess>> sleepers_;
  std::unique_ptr<ChildProcess> dronel_;
};

TEST_F(DronelLoadTest, LoadsCountTheMachinesSessionsAndProcesses) {
  MakeMachine("5.2", "3");
  AddSession(0, ConnectState::kConnected, "");
  AddSession(1, ConnectState::kActive, "alice");
  AddSession(2, ConnectState::kDisconnected, "bob");
  AddSession(65536, ConnectState::kListen, "");
  for (const char* session : {"1", "1", "2"}) AddSleeper(session);
  // An unrelated sleeper of no machine.
  ChildProcess stranger({"/bin/sleep", "600"}, {"KAVU_SESSION=1"});
  StartDronel();

  // Idle, dronel, three sleepers and _Total: 6 + 1; sessions 1 and 2: 2 + 1.
  EXPECT_BYTES(Reply("21"), Ask("SRVLOAD"));
  // Three sleepers + 1, sessions + 1; two sessions of the three allowed.
  EXPECT_BYTES(Reply("12"), Ask("NAP"));
  EXPECT_BYTES(Reply("-1"), Ask("NAP2"));
  EXPECT_BYTES(Reply("1"), Ask("NAP|farm\\bob"));
  EXPECT_BYTES(Reply("12"), Ask("NAP|FARM\\ALICE"));

  sleepers_.pop_back();  // the sleeper of session 2 goes
  EXPECT_BYTES(Reply("18"), Ask("SRVLOAD"));
  EXPECT_BYTES(Reply("9"), Ask("NAP2"));
}

// OS version 5.1: four sessions make the server full, an application allows four sessions
// whatever its own maximum, and a disconnected session's owner comes from the registry.
TEST_F(DronelLoadTest, WindowsXpMachineAllowsFourSessions) {
  MakeMachine("5.1", "9");
  for (uint32_t id = 1; id <= 4; ++id) AddSession(id, ConnectState::kActive, "user");
  for (const char* session : {"1", "2", "3", "4"}) AddSleeper(session);
  StartDronel();

  EXPECT_BYTES(Reply("-1"), Ask("SRVLOAD"));
  EXPECT_BYTES(Reply("-1"), Ask("NAP"));  // four sessions of the four allowed

  AddSession(5, ConnectState::kDisconnected, "wrong");
  platform::SqliteRegistry registry(*machine_);
  const std::string key = "SOFTWARE\\Brennholt\\Kavu\\Sessions\\5";
  ASSERT_EQ(registry.CreateKey(platform::Hive::kLocalMachine, key), platform::kErrorSuccess);
  registry.SetValue(platform::Hive::kLocalMachine, key, "user", platform::RegValue::Sz("carol"));
  registry.SetValue(platform::Hive::kLocalMachine, key, "domain", platform::RegValue::Sz("ts1"));
  // Idle, dronel, four sleepers and _Total: 7 + 1; five sessions + 1.
  EXPECT_BYTES(Reply("48"), Ask("SRVLOAD"));
  EXPECT_BYTES(Reply("1"), Ask("NAP|TS1\\CAROL"));
  EXPECT_BYTES(Reply("-1"), Ask("NAP|FARM\\WRONG"));

  sleepers_.pop_back();  // three sessions of four: an ordinary load, 3 + 1 by 5 + 1
  EXPECT_BYTES(Reply("24"), Ask("NAP"));
}

}  // namespace
}  // namespace kavu::loadbalancer

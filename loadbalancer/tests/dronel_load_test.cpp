// SRVLOAD and application loads asked over TCP of dronel on an emulated machine whose
// sessions and processes the test sets up.
#include <gtest/gtest.h>

#include <memory>

#include "loadbalancer/tests/farm_client.h"
#include "platform/perfdata/proc_processes.h"
#include "platform/sessions/session_table.h"
#include "shared/db_file_container.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace kavu::loadbalancer {
namespace {

using namespace std::chrono_literals;
using kavu::testing::ChildProcess;
using kavu::testing::ProgramPath;
using platform::ConnectState;

std::string Reply(const std::string& text) { return text + std::string(1, '\0'); }

TEST(DronelLoadTest, LoadsCountTheMachinesSessionsAndProcesses) {
  kavu::testing::TempDir dir;
  platform::MachineConfig config;
  config.name = "TS1";
  config.address = testing::UniqueLoopbackAddress();
  platform::Machine machine = kavu::testing::MachineIn(dir, config);
  const std::string store = machine.StorePath().string();
  ASSERT_TRUE(CreateContainer(store));
  // Processor and memory factors off, so that the figures do not depend on this host.
  ASSERT_TRUE(WriteContainerFile(store, "SL_GEN.LDI", {"0", "0", "1", "0", "1"}));
  ASSERT_TRUE(WriteContainerFile(store, "SL_NAP.LDI", {"0", "0", "1", "0", "1"}));
  ASSERT_TRUE(WriteContainerFile(store, "SL_NAP.SIF", {"TS1,/bin/sleep 600,/,Everyone,3"}));
  ASSERT_TRUE(WriteContainerFile(store, "SL_NAP2.LDI", {"0", "0", "1", "0", "1"}));
  ASSERT_TRUE(WriteContainerFile(store, "SL_NAP2.SIF", {"TS1,/bin/sleep,/,Everyone,2"}));

  platform::SessionTable sessions(machine);
  auto add = [&](uint32_t id, ConnectState state, const char* user) {
    platform::SessionInfo s;
    s.id = id;
    s.state = state;
    s.user = user;
    s.domain = "FARM";
    ASSERT_TRUE(sessions.Put(s));
  };
  add(0, ConnectState::kConnected, "");
  add(1, ConnectState::kActive, "alice");
  add(2, ConnectState::kDisconnected, "bob");
  add(65536, ConnectState::kListen, "");

  const std::string root = machine.RootEnvironmentEntry();
  std::vector<std::unique_ptr<ChildProcess>> sleepers;
  for (const char* session : {"1", "1", "2"}) {
    sleepers.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sleep", "600"},
        std::vector<std::string>{root, std::string("KAVU_SESSION=") + session}));
  }
  // An unrelated sleeper of no machine.
  ChildProcess stranger({"/bin/sleep", "600"}, {"KAVU_SESSION=1"});
  for (auto& s : sleepers) {
    ASSERT_TRUE(kavu::testing::WaitUntil(
        [&] { return platform::perf::ProcessEnvironmentHas(s->pid(), root); }));
  }
  ChildProcess dronel({ProgramPath("dronel").string(), "--run", "--address", machine.address(),
                       "--port", "30000", "--pause-ms", "0"},
                      {root});
  testing::FarmClient probe;
  ASSERT_TRUE(probe.Connect(machine.address(), 30000, 10s)) << "dronel does not listen";
  probe.Close();

  // Idle, dronel, three sleepers and _Total: 6 + 1; sessions 1 and 2: 2 + 1.
  EXPECT_BYTES(Reply("21"), testing::Ask(machine.address(), 30000, "SRVLOAD\n"));
  // Three sleepers + 1, sessions + 1; two sessions of the three allowed.
  EXPECT_BYTES(Reply("12"), testing::Ask(machine.address(), 30000, "NAP\n"));
  EXPECT_BYTES(Reply("-1"), testing::Ask(machine.address(), 30000, "NAP2\n"));
  EXPECT_BYTES(Reply("1"), testing::Ask(machine.address(), 30000, "NAP|farm\\bob\n"));
  EXPECT_BYTES(Reply("12"), testing::Ask(machine.address(), 30000, "NAP|FARM\\ALICE\n"));

  sleepers.pop_back();  // the sleeper of session 2 goes
  EXPECT_BYTES(Reply("18"), testing::Ask(machine.address(), 30000, "SRVLOAD\n"));
  EXPECT_BYTES(Reply("9"), testing::Ask(machine.address(), 30000, "NAP2\n"));
}

}  // namespace
}  // namespace kavu::loadbalancer

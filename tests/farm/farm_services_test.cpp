// The farm's services as the service manager runs them: installed with /INSTALL, booted by
// kavu-sc in their dependency order, the pass interval taken from the machine's environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/accounts/account_store.h"
#include "platform/registry/registry_sqlite.h"
#include "shared/mycrypt.h"
#include "tests/farm/emulated_farm.h"
#include "tests/support/fake_farm_peer.h"
#include "tests/support/machine_reaper.h"

namespace kavu::farm_testing {
namespace {

using namespace std::chrono_literals;
using kavu::testing::ProgramPath;
using kavu::testing::RunProgram;
using kavu::testing::RunResult;

class FarmServicesTest : public ::testing::Test {
 protected:
  // reapers_ is declared after farm_, so it is destroyed before it, while the machines still
  // exist.
  FarmServicesTest() : farm_(2) {
    for (int i = 1; i <= 2; ++i) {
      reapers_.push_back(std::make_unique<kavu::testing::MachineReaper>(farm_.Machine(i)));
    }
  }
  // ConfigSync depends on ServerLoad, so it is stopped first. --wait holds each stop until it is
  // done, before any member goes.
  ~FarmServicesTest() override {
    for (int i = 1; i <= 2; ++i) {
      Sc(i, {"stop", "ConfigSync", "--wait"});
      Sc(i, {"stop", "ServerLoad", "--wait"});
    }
  }

  // args is taken by value so that the kavu-sc path and this machine's --root can be put in front
  // of it; each run may take up to 40 s.
  RunResult Sc(int i, std::vector<std::string> args) {
    args.insert(args.begin(),
                {ProgramPath("kavu-sc").string(), "--root", farm_.Machine(i).root().string()});
    return RunProgram(args, {farm_.Machine(i).RootEnvironmentEntry()}, 40s);
  }
  RunResult Install(int i, const std::string& program) {
    return RunProgram({ProgramPath(program).string(), "/INSTALL"},
                      {farm_.Machine(i).RootEnvironmentEntry()}, 20s);
  }
  // Creates the environment key first, because a fresh machine may lack it. An ASSERT here only
  // returns from this helper, so the calling test goes on after a failure.
  void SetMachineEnvironment(int i, const std::string& name, const std::string& value) {
    platform::SqliteRegistry registry(farm_.Machine(i));
    ASSERT_EQ(registry.CreateKey(platform::Hive::kLocalMachine, platform::kEnvironmentKey),
              platform::kErrorSuccess);
    ASSERT_EQ(registry.SetValue(platform::Hive::kLocalMachine, platform::kEnvironmentKey, name,
                                platform::RegValue::Sz(value)),
              platform::kErrorSuccess);
  }

  EmulatedFarm farm_;
  // Kill whatever the manager left running before the machines' folders go.
  std::vector<std::unique_ptr<kavu::testing::MachineReaper>> reapers_;
};

TEST_F(FarmServicesTest, BootedServicesCarryAChangeAcrossTheFarm) {
  // Both servers are listed and start at version 1, so neither has anything to pull at boot.
  farm_.WriteEverywhere({{"BRAX_SVR.TXT", {"TS1", "TS2"}}, {"SL_FLAG.CNF", {"1"}}});
  for (int i = 1; i <= 2; ++i) {
    // A 20 ms timer keeps the passes short enough for the waits below.
    SetMachineEnvironment(i, "KAVU_SYNC_TIMER_MS", "20");
    // Creates or empties the log, so the checks below see only this run's lines.
    std::ofstream(farm_.Machine(i).VelmgateDirectory() / "DRONEL.LOG").close();
    RunResult dronel = Install(i, "dronel");
    ASSERT_EQ(dronel.exit_code, 0) << dronel.output;
    RunResult calvot = Install(i, "calvot");
    ASSERT_EQ(calvot.exit_code, 0) << calvot.output;
  }
  // A second installation of ConfigSync is refused and changes nothing.
  EXPECT_EQ(Install(1, "calvot").exit_code, 1);

  for (int i = 1; i <= 2; ++i) {
    RunResult boot = Sc(i, {"boot"});
    ASSERT_EQ(boot.exit_code, 0) << boot.output;
    RunResult query;
    // Polls the query until ConfigSync shows as running, for up to 10 s. query keeps the last
    // output for the failure message.
    EXPECT_TRUE(kavu::testing::WaitUntil(
        [&] {
          query = Sc(i, {"query", "ConfigSync"});
          return query.output.find("4 RUNNING") != std::string::npos;
        },
        10s))
        << query.output;
    EXPECT_NE(query.output.find("DEPENDENCIES: ServerLoad"), std::string::npos) << query.output;
  }

  // The farm logon check over the booted service: its log shows the check, never the secret.
  platform::AccountStore accounts(farm_.Machine(1), 1000);
  ASSERT_TRUE(accounts.AddUser("alice", "Wonder-1"));
  // The plain text is user|server|password| with a closing bar.
  std::string payload = Scramble(kDefaultFarmLogonKey, "alice|TS1|Wonder-1|");
  EXPECT_EQ(farm_.Ask(1, "DOAPP" + payload).text, "1");
  std::ifstream in(farm_.Machine(1).VelmgateDirectory() / "DRONEL.LOG");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("VERIFY_USER returns 1"), std::string::npos) << log;
  EXPECT_EQ(log.find("Wonder-1"), std::string::npos);
  // Not even the first 16 characters of the scrambled payload may reach the log.
  EXPECT_EQ(log.find(payload.substr(0, 16)), std::string::npos);

  // TS2 raises the version to 2 beside a new file; TS1 must pull both in a pass.
  farm_.Write(2, {{"SL_NEW.SIF", {"TS2,new.exe,,Everyone,0"}}, {"SL_FLAG.CNF", {"2"}}});
  EXPECT_TRUE(
      kavu::testing::WaitUntil([&] { return farm_.Read(1, "SL_FLAG.CNF") == Lines{"2"}; }, 20s));
  EXPECT_EQ(farm_.Read(1, "SL_NEW.SIF"), Lines{"TS2,new.exe,,Everyone,0"});
}

// A stop that comes while a pass waits for a peer's reply ends the pass at once, and the
// service stops.
TEST_F(FarmServicesTest, AStopDuringAPassEndsItAtOnce) {
  // TS2's address is taken by the fake peer below, not by a Dronel, so TS1's pass contacts that
  // peer.
  farm_.Write(1, {{"BRAX_SVR.TXT", {"TS1", "TS2"}}, {"SL_FLAG.CNF", {"1"}}});
  std::atomic<bool> release{false};
  std::unique_ptr<kavu::testing::FakeFarmPeer> peer;
  try {
    // A peer that takes the command and then says nothing.
    peer = std::make_unique<kavu::testing::FakeFarmPeer>(
        farm_.Address(2), kFarmCommandPort, [&](const std::string&) {
          // Blocks this reply until the test releases it or 30 s pass, then answers with an empty
          // string.
          kavu::testing::WaitUntil([&] { return release.load(); }, 30s);
          return std::string();
        });
  } catch (const std::exception& e) {
    // If the peer cannot open TS2's address and port, the test is skipped rather than failed.
    GTEST_SKIP() << e.what();
  }
  // released is declared after peer, so it is destroyed first. This sets the flag, and lets the
  // handler return, even when an ASSERT ends the test early.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } released{release};
  SetMachineEnvironment(1, "KAVU_SYNC_TIMER_MS", "20");
  for (const char* program : {"dronel", "calvot"}) {
    RunResult install = Install(1, program);
    ASSERT_EQ(install.exit_code, 0) << install.output;
  }
  RunResult boot = Sc(1, {"boot"});
  ASSERT_EQ(boot.exit_code, 0) << boot.output;
  // The peer having the GETFILESL_FLAG.CNF line means a pass is now blocked waiting for its reply.
  ASSERT_TRUE(kavu::testing::WaitUntil(
      [&] {
        std::vector<std::string> lines = peer->lines();
        return std::find(lines.begin(), lines.end(), "GETFILESL_FLAG.CNF") != lines.end();
      },
      20s));
  auto start = std::chrono::steady_clock::now();
  RunResult stop = Sc(1, {"stop", "ConfigSync", "--wait"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  // 5 s is far below the handler's 30 s wait, so a stop that waited out the reply would fail here.
  EXPECT_LT(took, 5s);
  EXPECT_NE(Sc(1, {"query", "ConfigSync"}).output.find("STOPPED"), std::string::npos);
  release = true;
}

}  // namespace
}  // namespace kavu::farm_testing

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/accounts/account_store.h"
#include "platform/base/text.h"
#include "platform/registry/registry_sqlite.h"
#include "shared/db_file_container.h"
#include "shared/farm_key.h"
#include "shared/mycrypt.h"
#include "tests/farm/emulated_farm.h"
#include "tests/support/fake_farm_peer.h"

namespace kavu::farm_testing {
namespace {

using namespace std::chrono_literals;

// A published application run by `sleep`, so that a test can load a server by starting its
// program there. Its resource flags count the program's processes only: the load is the number
// of its processes plus one (a computed 1 reads as 2).
const std::string kApp = "NOTE";
const std::string kArgument = "NOTE|TS\\ALICE";

std::string HostLine(const std::string& server, int max_sessions = 0) {
  return server + ",C:\\Tools\\sleep.exe,C:\\Tools," + "Everyone," + std::to_string(max_sessions);
}

class FarmTest : public ::testing::Test {
 protected:
  FarmTest() : farm_(3) {}

  // The farm's files as the console writes them, the same on every server.
  void Publish(const Lines& hosts, bool tls = false) {
    farm_.WriteEverywhere({{"BRAX_SVR.TXT", {"TS1", "TS2", "TS3"}},
                           {"ALTERNATE_SVR.TXT", {"", "ts2.farm.example", ""}},
                           {"SL_FLAG.CNF", {"1"}},
                           {"APPS.VLX", {"Everyone," + kApp + ",Notes,"}},
                           {"SL_NOTE.LDI", {"0", "1", "1", "0", "0"}},
                           {"SL_NOTE.SIF", hosts},
                           {"SL_NOTE.SCD", {"0", tls ? "1" : "0", "", "1", "0", "0"}}});
  }
  void StartDronels() {
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(farm_.StartDronel(i)) << farm_.Name(i);
  }
  // The load TS<i> reports for the application, as a peer asks for it.
  std::string AppLoad(int i) { return farm_.Ask(i, kArgument).text; }
  void Load(int i, int processes) {
    for (int n = 0; n < processes; ++n) farm_.StartProcessOn(i, {"/bin/sleep", "60"});
  }
  std::string Best() { return farm_.Ask(1, "BEST4" + kArgument).text; }
  // ADDSVR as the set-up wizard sends it, signed with `key` (the farm's unless given).
  std::string JoinLine(const std::string& name, int64_t offset_seconds = 0,
                       const std::string& key = "") {
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    return BuildAddServerLine(key.empty() ? farm_.farm_key() : key, name, now + offset_seconds);
  }
  // Passes of Calvot that server i has finished, as its log shows them.
  int SyncPasses(int i) {
    std::ifstream in(farm_.Machine(i).VelmgateDirectory() / "CALVOT.LOG");
    int passes = 0;
    for (std::string line; std::getline(in, line);)
      passes += line.find("Exit TIMER2") != std::string::npos;
    return passes;
  }

  EmulatedFarm farm_;
};

TEST_F(FarmTest, BestServerSkipsAStoppedServerAndUsesTheAlternateName) {
  Publish({HostLine("TS3"), HostLine("TS2"), HostLine("TS1")});
  StartDronels();
  farm_.StopDronel(3);
  EXPECT_EQ(Best(), HostLine("ts2.farm.example"));

  Publish({HostLine("TS3"), HostLine("TS2"), HostLine("TS1")}, /*tls=*/true);
  EXPECT_EQ(Best(), "SSL:ts2.farm.example:13389,C:\\Tools\\sleep.exe,C:\\Tools,Everyone,0");

  // Every server of the application stopped or unknown: no server can be named.
  Publish({HostLine("TS3"), HostLine("TS9")});
  EXPECT_EQ(Best(), "*NONE*");
}

TEST_F(FarmTest, BestServerPicksTheLeastLoadedAndSkipsAFullOne) {
  Publish({HostLine("TS1"), HostLine("TS2"), HostLine("TS3")});
  StartDronels();
  std::string idle = AppLoad(1);
  Load(1, 3);
  // The application's processes must raise the load; if they do not, the choice below would
  // pass by the order of the lines alone.
  ASSERT_TRUE(testing::WaitUntil([&] { return AppLoad(1) != idle; }, 3s))
      << "TS1 answers " << idle << " with and without three copies of the application";
  Load(3, 1);
  // TS1 carries three copies, TS2 none, TS3 one: TS2 (by its alternate name).
  EXPECT_EQ(Best(), HostLine("ts2.farm.example"));

  // TS2 allows one session and has its program running: full, so TS3 is next.
  Load(2, 1);
  Publish({HostLine("TS1"), HostLine("TS2", 1), HostLine("TS3")});
  ASSERT_TRUE(testing::WaitUntil([&] { return AppLoad(2) == "-1"; }, 3s)) << AppLoad(2);
  EXPECT_EQ(Best(), HostLine("TS3"));
}

TEST_F(FarmTest, ANewServerJoinsAndASpoofedOneIsRefused) {
  Publish({HostLine("TS1")});
  StartDronels();
  farm_.AddMachine(4);
  farm_.AddMachine(5);
  // TS5's address asks TS1 to add TS4, signed with the farm key: refused.
  EXPECT_EQ(farm_.Ask(1, JoinLine("TS4"), farm_.Address(5)).text, "NOK");
  EXPECT_EQ(farm_.Read(1, "BRAX_SVR.TXT"), (Lines{"TS1", "TS2", "TS3"}));
  // TS4 asks for itself: it joins and the version goes up.
  PeerReply joined = farm_.Ask(1, JoinLine("TS4"), farm_.Address(4));
  EXPECT_EQ(joined.text, "OK");
  EXPECT_TRUE(joined.complete);
  EXPECT_EQ(farm_.Read(1, "BRAX_SVR.TXT"), (Lines{"TS1", "TS2", "TS3", "TS4"}));
  EXPECT_EQ(farm_.Read(1, "SL_FLAG.CNF"), Lines{"2"});

  // Removal only from the farm: TS5 is not in it, TS2 is.
  EXPECT_EQ(farm_.Ask(1, "DELSVRTS4", farm_.Address(5)).text, "NOK");
  EXPECT_EQ(farm_.Ask(1, "DELSVRTS4", farm_.Address(2)).text, "OK");
  EXPECT_EQ(farm_.Read(1, "BRAX_SVR.TXT"), (Lines{"TS1", "TS2", "TS3"}));

  // LOAD4 reaches only listed servers.
  EXPECT_THAT(farm_.Ask(1, "LOAD4TS2").text, ::testing::MatchesRegex("-?[0-9]+"));
  EXPECT_EQ(farm_.Ask(1, "LOAD4" + farm_.Address(5)).text, "");
}

TEST_F(FarmTest, AStrangerCannotJoinAndTheFarmStaysAsItWas) {
  Publish({HostLine("TS1")});
  StartDronels();
  for (int i = 1; i <= 3; ++i) {
    std::ofstream(farm_.Machine(i).VelmgateDirectory() / "CALVOT.LOG").close();
    farm_.StartCalvot(i, 20ms);
  }
  farm_.AddMachine(4);
  // A join that TS1 took, then undone by TS1's administrator: its line is known now.
  std::string taken = JoinLine("TS4");
  ASSERT_EQ(farm_.Ask(1, taken, farm_.Address(4)).text, "OK");
  ASSERT_EQ(farm_.Ask(1, "DELSVRTS4", farm_.Address(1)).text, "OK");
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(testing::WaitUntil([&] { return farm_.Read(i, "SL_FLAG.CNF") == Lines{"3"}; }, 10s))
        << farm_.Name(i);
  }
  // TS3 holds no key.
  {
    platform::SqliteRegistry registry(farm_.Machine(3));
    ASSERT_EQ(registry.DeleteValue(platform::Hive::kLocalMachine, platform::kLocalParamsKey,
                                   kFarmKeyValue),
              platform::kErrorSuccess);
  }
  std::map<int, Files> before;
  for (int i = 1; i <= 3; ++i) {
    for (const char* name : {"BRAX_SVR.TXT", "SL_FLAG.CNF", "APPS.VLX", "SL_NOTE.SIF"})
      before[i][name] = farm_.Read(i, name);
  }

  // Each from TS4's own address, so that the name check alone would let it in.
  struct Case {
    const char* what;
    int server;
    std::string line;
  } cases[] = {
      {"no signature", 1, "ADDSVRTS4"},
      {"the name and address alone", 2, "ADDSVR" + farm_.Address(4)},
      {"a replayed MAC", 1, taken},
      {"a stale time", 1, JoinLine("TS4", -301)},
      // Well past the five minutes: the cases before it take real time, which brings a line
      // made now back towards the server's clock (the bound itself has its unit test).
      {"a time ahead", 2, JoinLine("TS4", 330)},
      {"another key", 2, JoinLine("TS4", 0, MakeFarmKey())},
      {"a server without a key", 3, JoinLine("TS4")},
  };
  for (const Case& c : cases) {
    PeerReply reply = farm_.Ask(c.server, c.line, farm_.Address(4));
    EXPECT_EQ(reply.text, "NOK") << c.what;
    EXPECT_TRUE(reply.complete) << c.what;
  }
  std::map<int, int> passes;
  for (int i = 1; i <= 3; ++i) passes[i] = SyncPasses(i);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(testing::WaitUntil([&] { return SyncPasses(i) >= passes[i] + 2; }, 10s))
        << farm_.Name(i);
  }
  for (int i = 1; i <= 3; ++i) {
    for (const auto& [name, lines] : before[i]) {
      EXPECT_EQ(farm_.Read(i, name), lines) << farm_.Name(i) << " " << name;
    }
  }
}

TEST_F(FarmTest, AChangeOnOneServerReachesTheOthersInOnePass) {
  Publish({HostLine("TS1")});
  StartDronels();
  for (int i = 1; i <= 3; ++i) farm_.StartCalvot(i, 20ms);  // a pass every 600 ms

  // The console on TS2 publishes a second application and raises the version.
  farm_.Write(2, {{"APPS.VLX", {"Everyone," + kApp + ",Notes,", "Everyone,CALC,Calculator,"}},
                  {"SL_CALC.SIF", {HostLine("TS2")}},
                  {"SL_CALC.LDI", {"1", "1", "1", "1", "1"}},
                  {"SL_FLAG.CNF", {"2"}}});
  for (int i : {1, 3}) {
    EXPECT_TRUE(testing::WaitUntil([&] { return farm_.Read(i, "SL_FLAG.CNF") == Lines{"2"}; }, 10s))
        << farm_.Name(i);
    EXPECT_EQ(farm_.Read(i, "SL_CALC.SIF"), Lines{HostLine("TS2")});
    EXPECT_EQ(farm_.Read(i, "APPS.VLX").size(), 2u);
  }
}

TEST_F(FarmTest, APeerThatBreaksATransferLeavesTheConfigurationWhole) {
  Publish({HostLine("TS1")});
  ASSERT_TRUE(farm_.StartDronel(1));
  Files before;
  for (const char* name : {"APPS.VLX", "SL_NOTE.SIF", "SL_NOTE.LDI", "SL_FLAG.CNF"}) {
    before[name] = farm_.Read(1, name);
  }
  // TS2 claims a higher version and drops the connection in the middle of a file.
  std::atomic<int> pulls{0};
  std::unique_ptr<kavu::testing::FakeFarmPeer> broken;
  try {
    broken = std::make_unique<kavu::testing::FakeFarmPeer>(
        farm_.Address(2), kFarmCommandPort, [&](const std::string& line) -> std::string {
          if (line == "GETFILESL_FLAG.CNF") return kavu::testing::FakeFarmPeer::Reply("9");
          if (line == "GETCONF") {
            ++pulls;
            return kavu::testing::FakeFarmPeer::Reply("APPS.VLX,SL_NEW.SIF,SL_FLAG.CNF");
          }
          if (line == "GETFILEAPPS.VLX")
            return kavu::testing::FakeFarmPeer::Reply("Everyone,NEW,New,");
          return "TS2,new.ex";  // closed before the NUL
        });
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  farm_.StartCalvot(1, 20ms);
  ASSERT_TRUE(testing::WaitUntil([&] { return pulls >= 2; }, 10s));
  for (const auto& [name, lines] : before) EXPECT_EQ(farm_.Read(1, name), lines) << name;
  EXPECT_NE(ContainerFileExists(farm_.Store(1), "SL_NEW.SIF"), StoreStatus::kOk);
}

TEST_F(FarmTest, LogonCheckIsRightWrongAndThrottled) {
  Publish({HostLine("TS1")});
  ASSERT_TRUE(farm_.StartDronel(1));
  platform::AccountStore accounts(farm_.Machine(1), 1000);
  std::string error;
  ASSERT_TRUE(accounts.AddUser("alice", "Wonder-1", &error)) << error;
  auto doapp = [&](const std::string& plain, const std::string& from) {
    return farm_.Ask(1, "DOAPP" + Scramble(kDefaultFarmLogonKey, plain), from).text;
  };
  const std::string client = farm_.Address(21);
  EXPECT_EQ(doapp("alice|TS1|Wonder-1|", client), "1");
  EXPECT_EQ(doapp("alice|TS1|wrong|", client), "0");
  EXPECT_EQ(doapp("alice|TS1|Wonder-1", client), "0");  // without the final "|"
  EXPECT_EQ(farm_.Ask(1, "DOAPPnot-scrambled", client).text, "0");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(doapp("alice|TS1|guess|", client), "0");
  // Five failures from this address: the right password is refused too, for a while.
  EXPECT_EQ(doapp("alice|TS1|Wonder-1|", client), "0");
  EXPECT_EQ(doapp("alice|TS1|Wonder-1|", farm_.Address(22)), "1");
}

}  // namespace
}  // namespace kavu::farm_testing

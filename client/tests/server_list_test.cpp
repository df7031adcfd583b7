/*
 * Checks how the server list is read from the registry, merged with alternate names, and rebuilt
 * from an emulated farm's dronel, and how FindHost stores a farm's list for the machine. Reading
 * joins the machine and user hive values. Rebuilding asks the farm for BRAX_SVR.TXT and
 * ALTERNATE_SVR.TXT, drops entries that are neither host names nor dotted addresses, and writes
 * the user hive. FindHost writes the machine hive instead and keeps each refused entry as an empty
 * place. Tests use FakeRegistry, or RefusingRegistry to turn writes down.
 */
#include "client/server_list.h"

#include <gtest/gtest.h>

#include <fstream>

#include "client/find_host.h"
#include "tests/farm/emulated_farm.h"
#include "tests/support/fake_registry.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/refusing_registry.h"
#include "tests/support/temp_machine.h"

namespace kavu::client {
namespace {

using platform::Hive;
using platform::kClientKey;

// The stored server list of one hive, or nullopt when the value is absent.
std::optional<std::string> Stored(platform::Registry& reg, Hive hive) {
  return platform::ReadRegString(reg, hive, kClientKey, kServerListValue);
}

TEST(ServerListTest, JoinsTheMachineAndUserLists) {
  struct Case {
    std::optional<std::string> machine;
    std::optional<std::string> user;
    std::string joined;
    std::vector<std::string> servers;
  };
  // As the cases show, each list gains a final comma and a user list equal to the machine one
  // after that is not added twice. A lone comma adds nothing, and Build_server_list cuts ports but
  // keeps empty entries.
  for (const Case& c : std::vector<Case>{
           {"S1,S2", "S3,", "S1,S2,S3,", {"S1", "S2", "S3"}},
           {"S1,", "S1,", "S1,", {"S1"}},
           {"S1", "S1,", "S1,", {"S1"}},
           {std::nullopt, std::nullopt, "", {}},
           {std::nullopt, "U1,U2", "U1,U2,", {"U1", "U2"}},
           {"S1,", ",", "S1,", {"S1"}},
           // A port stays in the text and is cut from the name; empty entries are kept.
           {"S1:3389,,S2", std::nullopt, "S1:3389,,S2,", {"S1", "", "S2"}},
           // Names that both lists hold are not removed.
           {"S1,", "S2,S1,", "S1,S2,S1,", {"S1", "S2", "S1"}},
       }) {
    testing::FakeRegistry reg;
    if (c.machine) {
      ASSERT_EQ(platform::WriteRegString(reg, Hive::kLocalMachine, kClientKey, kServerListValue,
                                         *c.machine),
                platform::kErrorSuccess);
    }
    if (c.user) {
      ASSERT_EQ(
          platform::WriteRegString(reg, Hive::kCurrentUser, kClientKey, kServerListValue, *c.user),
          platform::kErrorSuccess);
    }
    // Labels each failure with both inputs, a dash marking an absent one.
    std::string where = c.machine.value_or("-") + " / " + c.user.value_or("-");
    EXPECT_EQ(ReadServerListText(reg), c.joined) << where;
    EXPECT_EQ(Build_server_list(reg), c.servers) << where;
  }
}

TEST(ServerListTest, MergesAlternateNamesInPlace) {
  struct Case {
    std::string primary;
    std::string alternate;
    std::string merged;
  };
  // A non-empty alternate replaces the primary name at the same place, and an empty one keeps it.
  // Alternates past the primary's length are dropped, and a final comma is added when missing.
  for (const Case& c : std::vector<Case>{
           {"S1,S2,S3,", ",ALT2,", "S1,ALT2,S3,"},
           {"S1,S2,", "", "S1,S2,"},
           {"S1,", "A1,A2,", "A1,"},
           {"S1,S2,S3", "A1", "A1,S2,S3,"},
           {"S1,S2,", ",", "S1,S2,"},
           {"S1,,S3,", "A1,A2,A3,", "A1,A2,A3,"},
       }) {
    EXPECT_EQ(MergeServerLists(c.primary, c.alternate), c.merged)
        << c.primary << " + " << c.alternate;
  }
}

class ServerListFarmTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so log_dir_ must precede log_, and resolver_ and log_
  // must precede client_; the client gets no secret source.
  ServerListFarmTest() : farm_(1), log_(log_dir_.path()), client_(resolver_, log_, nullptr) {
    resolver_.Add("TS1", farm_.Address(1));
    // Creating the log file is what turns logging on, which the later refused-name check depends
    // on.
    std::ofstream(log_.file()).flush();  // logging on
  }
  // Started in SetUp so that an ASSERT failure stops the test before its body runs.
  void SetUp() override { ASSERT_TRUE(farm_.StartDronel(1)); }

  farm_testing::EmulatedFarm farm_;
  testing::FakeResolver resolver_;
  testing::TempDir log_dir_;
  ClientLog log_;
  FarmCommandClient client_;
};

TEST_F(ServerListFarmTest, RebuildsTheUserListFromTheFarm) {
  struct Case {
    farm_testing::Lines servers;
    farm_testing::Lines alternates;  // empty: no such file
    std::optional<std::string> stored;
  };
  // Names keep their letter case. The longest accepted name has four labels totalling 253
  // characters with dots, and one more character is refused. A list with nothing acceptable writes
  // nothing and returns false.
  for (const Case& c : std::vector<Case>{
           {{"ts1", "TS2"}, {}, "ts1,TS2,"},
           {{"TS1", "TS2", "TS3"}, {"", "alt2", ""}, "TS1,alt2,TS3,"},
           {{"TS1"}, {"A1", "A2"}, "A1,"},
           // No server list: nothing is written.
           {{}, {"A1"}, std::nullopt},
           // Only host names and dotted addresses; the alternate of a refused one still counts.
           {{"TS1", "../x", "$(id)", "TS4\r", "ts5.example.com", "10.0.0.6", "TS7"},
            {"", "", "", "", "", "", "a b"},
            "TS1,ts5.example.com,10.0.0.6,TS7,"},
           {{"TS1", "bad/name", "TS3"}, {"", "ALT2", "-alt3"}, "TS1,ALT2,TS3,"},
           {{std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                 std::string(61, 'd'),
             std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                 std::string(62, 'd')},
            {},
            std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                std::string(61, 'd') + ","},
           {{"..", "a..b", std::string(64, 'x')}, {}, std::nullopt},
       }) {
    farm_testing::Files files;
    if (!c.servers.empty()) files["BRAX_SVR.TXT"] = c.servers;
    if (!c.alternates.empty()) files["ALTERNATE_SVR.TXT"] = c.alternates;
    farm_testing::EmulatedFarm farm(1);
    farm.Write(1, files);
    ASSERT_TRUE(farm.StartDronel(1));
    // Points TS1 at this case's farm, which lives only for this iteration.
    resolver_.Add("TS1", farm.Address(1));
    testing::FakeRegistry reg;
    EXPECT_EQ(Rebuild_Server_List(client_, reg, log_, "TS1"), c.stored.has_value());
    EXPECT_EQ(Stored(reg, Hive::kCurrentUser), c.stored);
    // Rebuilding writes only the user hive.
    EXPECT_FALSE(Stored(reg, Hive::kLocalMachine));
  }
  // The carriage return after TS4 shows as ? in the log.
  EXPECT_NE(testing::ReadFileText(log_.file()).find("Refused server name in BRAX_SVR.TXT: TS4?"),
            std::string::npos);
  // A rebuild that gets no list returns false and stores nothing.
  farm_.StopDronel(1);
  testing::FakeRegistry reg;
  EXPECT_FALSE(Rebuild_Server_List(client_, reg, log_, "TS1"));
  EXPECT_FALSE(Stored(reg, Hive::kCurrentUser));
}

TEST_F(ServerListFarmTest, FindHostStoresTheFarmsListForTheMachine) {
  farm_.Write(1, {{"BRAX_SVR.TXT", {"ts1", "ts2", "ts3"}}, {"ALTERNATE_SVR.TXT", {"", "alt2"}}});
  testing::FakeRegistry reg;
  ASSERT_EQ(platform::WriteRegString(reg, Hive::kLocalMachine, kClientKey, kServerListValue,
                                     "TS1:30000,TS9,"),
            platform::kErrorSuccess);
  FindHost find(client_, reg);
  // The first name of the machine list, with its port cut off.
  EXPECT_EQ(find.InitialHost(), "TS1");

  FindHost::Result empty = find.Check("");
  EXPECT_EQ(empty.outcome, FindHost::Outcome::kEmpty);
  EXPECT_EQ(empty.message, FindHost::kEmptyWarning);

  // Only the first of two names is asked; names are stored upper-cased.
  FindHost::Result saved = find.Check("TS1,NOWHERE");
  EXPECT_EQ(saved.outcome, FindHost::Outcome::kSaved);
  EXPECT_EQ(saved.message, FindHost::kDone);
  // shown holds the farm's names as the farm sent them, in lower case, while the stored list is
  // upper-cased and merged with the alternates.
  EXPECT_EQ(saved.shown, "ts1\x1bts2\x1bts3");
  EXPECT_EQ(Stored(reg, Hive::kLocalMachine), "TS1,ALT2,TS3,");

  // Neither name gets a farm's answer here, so both count as no server and the stored list stays
  // as it was.
  for (std::string host : {"NOWHERE", "127.0.0.1"}) {
    FindHost::Result refused = find.Check(host);
    EXPECT_EQ(refused.outcome, FindHost::Outcome::kNotAServer) << host;
    EXPECT_EQ(refused.message, FindHost::kNotAServerWarning);
  }
  EXPECT_EQ(Stored(reg, Hive::kLocalMachine), "TS1,ALT2,TS3,");

  // What is no server name does not reach the machine's list.
  farm_.Write(1,
              {{"BRAX_SVR.TXT", {"ts1", "$(id)", "ts3"}}, {"ALTERNATE_SVR.TXT", {"", "", "../x"}}});
  EXPECT_EQ(find.Check("TS1").outcome, FindHost::Outcome::kSaved);
  // Unlike the user rebuild, a refused name keeps its place as an empty entry, and a refused
  // alternate leaves the primary name in place.
  EXPECT_EQ(Stored(reg, Hive::kLocalMachine), "TS1,,TS3,");
}

TEST_F(ServerListFarmTest, FindHostRefusesAnEmptyListAndSaysWhenTheSaveFails) {
  // Every write to the machine's hive is refused.
  testing::RefusingRegistry reg;
  // Refuses every write to the local machine hive, whatever the key or value.
  reg.refuse = [](Hive h, std::string_view, std::optional<std::string_view>) {
    return h == Hive::kLocalMachine;
  };
  FindHost find(client_, reg);
  // The farm has no server list: an empty reply is no farm's answer.
  EXPECT_EQ(find.Check("TS1").outcome, FindHost::Outcome::kNotAServer);

  farm_.Write(1, {{"BRAX_SVR.TXT", {"TS1"}}});
  FindHost::Result failed = find.Check("TS1");
  EXPECT_EQ(failed.outcome, FindHost::Outcome::kSaveFailed);
  // The list that failed to save is still reported.
  EXPECT_EQ(failed.list, "TS1,");
  EXPECT_NE(failed.message.find("could not be saved"), std::string::npos);
  EXPECT_FALSE(Stored(reg, Hive::kLocalMachine));
}

}  // namespace
}  // namespace kavu::client

/*
 * Tests TS_Supp against sessions stored in per-machine session tables under a temporary directory.
 * The fixture makes two machines, one holding three sessions in different states and one holding a
 * single active session. The tests check enumeration, state codes, user and domain lookups, how
 * OpenServer resolves names (including unknown and path-like ones), and a machine that has no
 * table at all.
 */
#include "shared/tssup_class.h"

#include <gtest/gtest.h>

#include "platform/sessions/session_table.h"
#include "tests/support/temp_machine.h"

namespace kavu::shared {
namespace {

using platform::ConnectState;
using platform::SessionInfo;

// User and domain default to empty, as for sessions with no one logged on.
SessionInfo Session(uint32_t id, ConnectState state, std::string user = "",
                    std::string domain = "") {
  SessionInfo s;
  s.id = id;
  s.state = state;
  s.user = std::move(user);
  s.domain = std::move(domain);
  return s;
}

class TsSuppTest : public ::testing::Test {
 protected:
  // dir_ is declared before ts1_ and ts2_, so it is built first, as their initializers need.
  TsSuppTest()
      : ts1_(testing::MachineIn(dir_, Config("TS1"))),
        ts2_(testing::MachineIn(dir_, Config("TS2"))) {
    platform::SessionTable t1(ts1_);
    t1.Put(Session(0, ConnectState::kConnected));
    t1.Put(Session(2, ConnectState::kDisconnected, "alice", "FARM"));
    // An id above 16 bits checks that ids are kept whole.
    t1.Put(Session(65536, ConnectState::kListen));
    platform::SessionTable(ts2_).Put(Session(5, ConnectState::kActive, "bob", "TS2"));
  }
  static platform::MachineConfig Config(const char* name) {
    platform::MachineConfig c;
    c.name = name;
    return c;
  }

  testing::TempDir dir_;
  platform::Machine ts1_;
  platform::Machine ts2_;
};

TEST_F(TsSuppTest, ListsSessionsWithStatesUsersAndDomains) {
  TS_Supp ts(ts1_);
  EXPECT_TRUE(ts.SessionIds.empty());
  ts.EnumerateSessions(TS_Supp::kThisServer);
  EXPECT_EQ(ts.SessionIds, (std::vector<uint32_t>{0, 2, 65536}));
  // Expected codes: connected gives 1, disconnected 4 and listening 6.
  EXPECT_EQ(ts.QueryConnectState(0, 0), 1);
  EXPECT_EQ(ts.QueryConnectState(0, 2), 4);
  EXPECT_EQ(ts.QueryConnectState(0, 65536), 6);
  EXPECT_EQ(ts.QueryUserName(0, 2), "alice");
  EXPECT_EQ(ts.QueryDomainName(0, 2), "FARM");
  EXPECT_EQ(ts.QueryUserName(0, 0), "");
  // A session that no longer exists.
  EXPECT_EQ(ts.QueryConnectState(0, 9), -1);
  EXPECT_EQ(ts.QueryUserName(0, 9), "");
  EXPECT_EQ(ts.QueryDomainName(0, 9), "");
}

TEST_F(TsSuppTest, OpenServerNamesThisOrAnotherMachineAndFailsForUnknownOnes) {
  TS_Supp ts(ts1_);
  EXPECT_EQ(ts.OpenServer(""), TS_Supp::kThisServer);
  // Expected: names match without regard to case, and with or without leading backslashes.
  EXPECT_EQ(ts.OpenServer("ts1"), TS_Supp::kThisServer);
  EXPECT_EQ(ts.OpenServer("\\\\TS1"), TS_Supp::kThisServer);
  TS_Supp::THandle two = ts.OpenServer("TS2");
  ASSERT_GT(two, 0);
  ts.EnumerateSessions(two);
  EXPECT_EQ(ts.SessionIds, std::vector<uint32_t>{5});
  EXPECT_EQ(ts.QueryUserName(two, 5), "bob");

  // Unknown names and names with path parts must not reach another machine's table.
  for (const char* name : {"NOSUCH", "../TS2", "..", "TS1/../TS2"}) {
    TS_Supp::THandle h = ts.OpenServer(name);
    EXPECT_EQ(h, TS_Supp::kInvalidServer) << name;
    ts.EnumerateSessions(h);
    EXPECT_TRUE(ts.SessionIds.empty()) << name;
    EXPECT_EQ(ts.QueryConnectState(h, 2), -1) << name;
    EXPECT_EQ(ts.QueryUserName(h, 2), "") << name;
  }
}

TEST_F(TsSuppTest, MachineWithoutSessionTableHasNoSessions) {
  // TS3 is created without any session table.
  TS_Supp ts(testing::MachineIn(dir_, Config("TS3")));
  ts.EnumerateSessions(TS_Supp::kThisServer);
  EXPECT_TRUE(ts.SessionIds.empty());
  EXPECT_EQ(ts.QueryConnectState(0, 0), -1);
}

}  // namespace
}  // namespace kavu::shared

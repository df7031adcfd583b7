/*
 * Tests how client addresses are matched against ranges and how the two per-client rule files in
 * the store are read. IPInRange runs over a table of ranges and addresses. The fixture builds the
 * starting rules from the settings with Fresh, then applies both files for one address and client
 * name through a single reader, and reads back the reader's log lines. The reader lives as long as
 * the fixture, so a second Load in the same test sees what the first one left behind.
 */
#include "logon/client_rules.h"

#include <gtest/gtest.h>

#include "logon/tests/logon_test_support.h"
#include "tests/support/temp_machine.h"

namespace kavu::logon {
namespace {

using testing::LogMessages;
using testing::WriteStoreFile;

TEST(IPInRangeTest, Cases) {
  struct Case {
    std::string_view range, address;
    bool in;
  };
  // Each case gives a range, an address and whether the address falls inside. A single address is
  // a range of one, and a reversed range still matches between its bounds. Spaces are allowed
  // around the range's bounds but not in the address. A malformed part, a part above 255, a
  // missing bound or a non-numeric address gives no match; none of them raises.
  const Case cases[] = {
      {"10.0.0.0-10.0.0.255", "10.0.0.7", true},
      {"10.0.0.0-10.0.0.255", "10.0.1.0", false},
      {"10.0.0.0-10.0.0.255", "10.0.0.255", true},
      {"10.0.0.0-10.0.0.255", "10.0.0.0", true},
      {"192.168.1.20-192.168.1.10", "192.168.1.15", true},  // high bound first
      {"192.168.1.20-192.168.1.10", "192.168.1.21", false},
      {"200.1.1.1", "200.1.1.1", true},
      {"200.1.1.1", "200.1.1.2", false},
      {"127.0.0.1-200.0.0.0", "199.255.255.255", true},  // above 128.0.0.0: unsigned
      {"127.0.0.1-200.0.0.0", "200.0.0.1", false},
      {"128.0.0.0-255.255.255.255", "127.255.255.255", false},
      {" 10.0.0.1 - 10.0.0.9 ", "10.0.0.5", true},  // spaces around the bounds
      {"10.0.0.1-10.0.0.9", " 10.0.0.5", false},
      {"10.0.0.1.5-10.0.0.9", "10.0.0.5", false},    // five parts
      {"10.0.0.256-10.0.1.0", "10.0.0.255", false},  // a part above 255
      {"10.0.0-10.0.0.9", "10.0.0.5", false},
      {"10.0.0.x-10.0.0.9", "10.0.0.5", false},
      {"10.0.0.1-", "10.0.0.1", false},
      {"", "10.0.0.1", false},
      {"10.0.0.1", "Console", false},
      {"10.0.0.1", "", false},
      {"10.0.0.-1-10.0.0.9", "10.0.0.5", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IPInRange(c.range, c.address), c.in) << c.range << " / " << c.address;
  }
  EXPECT_EQ(PackIPv4(192, 168, 1, 15), 0xC0A8010Fu);
}

class ClientRulesTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::SwitchLogOn(tm_.machine()); }

  ClientRules Load(std::string_view address, std::string_view name) {
    // Fresh builds the starting rules from settings_; that is where the default published
    // application in published_apps comes from.
    ClientRules rules = ClientRulesReader::Fresh(settings_);
    reader_.LoadPreAuthenticationData(address, name, &rules);
    return rules;
  }

  kavu::testing::TempMachine tm_;
  DebugOutput log_ = DebugOutput::For(tm_.machine());
  LogonSettings settings_;
  ClientRulesReader reader_{testing::StorePath(tm_.machine()), log_};
};

TEST_F(ClientRulesTest, NoFilesNoRules) {
  settings_.default_published_app = "#NOTEPAD";
  // With neither file in the store, the rules keep their starting values, and the log still lists
  // every permission and the published list.
  ClientRules rules = Load("10.0.0.7", "PC01");
  EXPECT_FALSE(rules.no_checking);
  EXPECT_TRUE(rules.ignored_users.empty());
  EXPECT_EQ(rules.published_apps, std::vector<std::string>{"#NOTEPAD"});
  EXPECT_EQ(
      LogMessages(tm_.machine()),
      (std::vector<std::string>{"PROCESS PRE_AUTHENTICATION_DATA", "FAILED TO LOAD BRAX_WSN.CNF",
                                "FAILED TO LOAD BRAX_TCP.CNF", "ALLOW PUBLISHED", "ALLOW INITIAL",
                                "ALLOW INTERACTIVE", "ALLOW THESE PUBLISHED APPS", "   -> #NOTEPAD",
                                "NO IGNORED USERS IN LIST"}));
}

TEST_F(ClientRulesTest, AppliesMatchingLinesOfBothFilesInOrder) {
  // Only lines whose key equals the client name apply: the commented line, the line without a
  // colon, the empty line and the other client's line change nothing. Values come out upper-cased,
  // as "#CALC" and "CORP\\BOB" show, and "pc01:*" and "pc01:" add no user.
  WriteStoreFile(tm_.machine(), "brax_wsn.cnf",
                 {"pc01:%ON", "PC02:I", "; PC01:I", "PC01 no colon", "", "pc01:L7", "pc01:#calc",
                  "pc01:*corp\\bob", "pc01:*", "pc01:", "pc01:S12x", "pc01:RON"});
  WriteStoreFile(tm_.machine(), "brax_tcp.cnf",
                 {"10.0.0.0-10.0.0.255:*CORP\\ALICE", "10.0.0.7:%OFF", "10.0.0.8:I",
                  "10.0.0.0-10.0.0.9:#Word", "10.0.0.1.2:^OFF", "10.0.0.7:&off"});
  ClientRules rules = Load("10.0.0.7", "PC01");
  EXPECT_FALSE(rules.no_checking);
  EXPECT_EQ(rules.max_logons, 7);
  EXPECT_EQ(rules.max_sessions, -1);  // not a number
  EXPECT_FALSE(rules.interactive);    // "%ON" then "%OFF"
  EXPECT_TRUE(rules.initial_program);
  EXPECT_FALSE(rules.published);
  // The name file's rules apply before the address file's, which is why BOB comes before ALICE.
  EXPECT_EQ(rules.ignored_users, (std::vector<std::string>{"CORP\\BOB", "CORP\\ALICE"}));
  EXPECT_EQ(rules.published_apps, (std::vector<std::string>{"#CALC", "#WORD"}));
  const std::vector<std::string> log = LogMessages(tm_.machine());
  EXPECT_TRUE(testing::Contains(log, "LOADED BRAX_WSN.CNF"));
  // Lines that do not apply are still logged, each with the file it came from.
  EXPECT_TRUE(testing::Contains(log, "BRAX_WSN.CNF -> ; PC01:I"));
  EXPECT_TRUE(testing::Contains(log, "BRAX_TCP.CNF -> 10.0.0.8:I"));
  EXPECT_TRUE(testing::Contains(log, "DENY PUBLISHED"));
  EXPECT_TRUE(testing::Contains(log, "DENY INTERACTIVE"));
  EXPECT_TRUE(testing::Contains(log, "IGNORE THESE USERS"));
  EXPECT_TRUE(testing::Contains(log, "   -> CORP\\ALICE"));

  // The name is compared with the upper-cased key exactly: a name in lower case never matches.
  ClientRules lower = Load("1.2.3.4", "pc01");
  EXPECT_EQ(lower.max_logons, -1);
  EXPECT_TRUE(lower.ignored_users.empty());
}

TEST_F(ClientRulesTest, IgnoreRuleAndThePublishedListEmptiedOncePerLibrary) {
  settings_.default_published_app = "#DEFAULT";
  WriteStoreFile(tm_.machine(), "brax_tcp.cnf", {"10.0.0.8:I", "10.0.0.8:#one"});
  ClientRules first = Load("10.0.0.8", "");
  EXPECT_TRUE(first.no_checking);
  EXPECT_EQ(first.published_apps, std::vector<std::string>{"#ONE"});
  EXPECT_EQ(LogMessages(tm_.machine()).back(), "PERFORM NO CHECKING FOR THIS CLIENT");
  // The next logon of this library keeps the default application before its "#" rule.
  ClientRules second = Load("10.0.0.8", "");
  EXPECT_EQ(second.published_apps, (std::vector<std::string>{"#DEFAULT", "#ONE"}));
}

}  // namespace
}  // namespace kavu::logon

/*
 * Tests LogonUser on machines built in a temporary directory: DC1, the controller of domain CORP;
 * TS1, whose domain is spelled "Corp"; and TS9, which is in no domain. Each case names a machine,
 * a user, a logon domain and a password. A logon is expected to succeed only when the account is
 * local to that machine, or belongs to the domain the machine joined, and the password matches
 * exactly. A second test expects a refusal when the domain's controller does not exist or the
 * domain's record is gone.
 */
#include "platform/accounts/logon_user.h"

#include <gtest/gtest.h>

#include "platform/accounts/account_store.h"
#include "platform/accounts/domain_store.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

// The cost passed to each AccountStore, kept low so that adding users in a test takes little time.
constexpr int kFastKdf = 1000;

MachineConfig Config(const std::string& name, const std::string& domain) {
  MachineConfig c;
  c.name = name;
  c.domain = domain;
  return c;
}

TEST(LogonUserTest, LocalAndDomainAccounts) {
  testing::TempDir dir;
  Machine dc = testing::MachineIn(dir, Config("DC1", "CORP"));
  // TS1 names its domain "Corp" while the controller says "CORP", so the cases below expect domain
  // names to match without regard to case.
  Machine ts1 = testing::MachineIn(dir, Config("TS1", "Corp"));
  Machine ts9 = testing::MachineIn(dir, Config("TS9", ""));
  ASSERT_TRUE(AccountStore(dc, kFastKdf).AddUser("Alice", "domain pw"));
  ASSERT_TRUE(AccountStore(ts1, kFastKdf).AddUser("dave", "local pw"));
  // TS9 has its own local "alice" with another password, so the cases show that a local account
  // and a domain account of one name are kept apart.
  ASSERT_TRUE(AccountStore(ts9, kFastKdf).AddUser("alice", "other pw"));
  ASSERT_TRUE(DomainStore(dc).Create("CORP", "DC1"));

  struct Case {
    const Machine* machine;
    const char* user;
    const char* domain;
    const char* password;
    bool ok;
  } cases[] = {
      {&ts1, "dave", "TS1", "local pw", true},
      {&ts1, "DAVE", "ts1", "local pw", true},
      {&ts1, "dave", "", "local pw", true},
      {&ts1, "dave", ".", "local pw", true},
      {&ts1, "dave", "TS1", "Local pw", false},
      {&ts1, "dave", "CORP", "local pw", false},  // not a domain account
      {&ts1, "alice", "CORP", "domain pw", true},
      {&ts1, "ALICE", "corp", "domain pw", true},
      {&ts1, "alice", "CORP", "other pw", false},
      {&ts1, "alice", "TS1", "domain pw", false},   // not a local account of TS1
      {&ts1, "alice", "WEST", "domain pw", false},  // a domain TS1 has not joined
      {&ts1, "nobody", "TS1", "", false},
      {&dc, "alice", "CORP", "domain pw", true},
      {&dc, "alice", "DC1", "domain pw", true},
      {&ts9, "alice", "TS9", "other pw", true},
      {&ts9, "alice", "CORP", "domain pw", false},  // TS9 is in no domain
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogonUser(*c.machine, c.user, c.domain, c.password), c.ok)
        << c.machine->name() << ": " << c.domain << "\\" << c.user;
  }
}

TEST(LogonUserTest, AnUnreachableDomainRefuses) {
  testing::TempDir dir;
  Machine dc = testing::MachineIn(dir, Config("DC1", "CORP"));
  Machine ts1 = testing::MachineIn(dir, Config("TS1", "CORP"));
  ASSERT_TRUE(AccountStore(dc, kFastKdf).AddUser("alice", "pw"));
  ASSERT_TRUE(DomainStore(dc).Create("CORP", "DC2"));  // a controller that does not exist
  EXPECT_FALSE(LogonUser(ts1, "alice", "CORP", "pw"));
  // With the domain's record removed, TS1 is still joined to CORP but has no controller to ask,
  // and the logon must still be refused.
  std::filesystem::remove(DomainStore(dc).FileOf("CORP"));
  EXPECT_FALSE(LogonUser(ts1, "alice", "CORP", "pw"));
}

}  // namespace
}  // namespace kavu::platform

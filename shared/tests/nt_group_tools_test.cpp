#include "shared/nt_group_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/accounts/account_store.h"
#include "platform/accounts/domain_store.h"
#include "platform/accounts/machine_user_directory.h"
#include "tests/support/fake_user_directory.h"
#include "tests/support/temp_machine.h"

namespace kavu {
namespace {

using platform::AccountStore;
using platform::DomainStore;
using platform::Machine;
using platform::MachineConfig;
using platform::MachineUserDirectory;
using Groups = std::vector<std::string>;

constexpr int kFastKdf = 1000;

MachineConfig Config(const std::string& name, const std::string& address,
                     const std::string& domain = "") {
  MachineConfig c;
  c.name = name;
  c.address = address;
  c.domain = domain;
  return c;
}

// A domain "Corp" whose controller DC1 holds the accounts, a member server TS1 and a
// stand-alone server TS9, each with local groups of its own.
class GroupToolsFarm : public ::testing::Test {
 protected:
  void SetUp() override {
    AccountStore dc_accounts(dc_, kFastKdf);
    ASSERT_TRUE(dc_accounts.AddUser("alice", "a-pass"));
    ASSERT_TRUE(dc_accounts.AddUser("Bob", "b-pass"));
    ASSERT_TRUE(dc_accounts.AddUser("carol", "c-pass"));
    for (const char* g : {"Print Operators", "Administrators", "Remote Desktop Users"}) {
      ASSERT_TRUE(dc_accounts.AddGroup(g));
    }
    ASSERT_TRUE(dc_accounts.AddMember("Remote Desktop Users", "alice"));
    ASSERT_TRUE(dc_accounts.AddMember("Print Operators", "alice"));

    DomainStore domains(dc_);
    ASSERT_TRUE(domains.Create("Corp", "DC1"));
    for (const char* g : {"Domain Users", "sales", "Domain Admins"}) {
      ASSERT_TRUE(domains.AddGroup("Corp", g));
    }
    ASSERT_TRUE(domains.AddMember("Corp", "sales", "alice"));
    ASSERT_TRUE(domains.AddMember("Corp", "Domain Users", "alice"));
    ASSERT_TRUE(domains.AddMember("Corp", "Domain Users", "Bob"));

    AccountStore ts1_accounts(ts1_, kFastKdf);
    ASSERT_TRUE(ts1_accounts.AddUser("dave", "d-pass"));
    ASSERT_TRUE(ts1_accounts.AddUser("erin", "e-pass"));
    ASSERT_TRUE(ts1_accounts.AddGroup("Users"));
    ASSERT_TRUE(ts1_accounts.AddGroup("Administrators"));
    ASSERT_TRUE(ts1_accounts.AddMember("Users", "dave"));
    ASSERT_TRUE(ts1_accounts.AddMember("Administrators", "dave"));
  }

  testing::TempDir dir_;
  Machine dc_ = testing::MachineIn(dir_, Config("DC1", "127.0.0.10", "Corp"));
  Machine ts1_ = testing::MachineIn(dir_, Config("TS1", "127.0.0.11", "CORP"));
  Machine ts9_ = testing::MachineIn(dir_, Config("TS9", "127.0.0.19"));
};

TEST_F(GroupToolsFarm, LocalModeGivesTheComputersOwnGroups) {
  MachineUserDirectory ts1(ts1_);
  struct Case {
    const char* user;
    const char* domain;
    Groups expected;
  } cases[] = {
      {"dave", "TS1", {"BUILTIN-Users", "BUILTIN-Administrators"}},
      {"DAVE", "ts1", {"BUILTIN-Users", "BUILTIN-Administrators"}},
      // The domain is not used in local mode.
      {"dave", "Corp", {"BUILTIN-Users", "BUILTIN-Administrators"}},
      {"erin", "TS1", {}},   // a user in no group
      {"alice", "TS1", {}},  // an account of the domain, not of this computer
      {"nobody", "TS1", {}},
  };
  for (const Case& c : cases) {
    Groups list{"stale"};
    GetUserGroups(ts1, c.user, c.domain, /*local_mode=*/true, list);
    EXPECT_EQ(list, c.expected) << c.user << "@" << c.domain;
  }
}

TEST_F(GroupToolsFarm, DomainModeGivesGlobalGroupsBeforeTheControllersLocalGroups) {
  MachineUserDirectory ts1(ts1_);
  struct Case {
    const char* user;
    const char* domain;
    Groups expected;
  } cases[] = {
      {"alice",
       "Corp",
       {"CORP-Domain Users", "CORP-sales", "BUILTIN-Print Operators",
        "BUILTIN-Remote Desktop Users"}},
      // Another case of the user and of the domain: the domain part is upper-cased, the
      // group names keep their case.
      {"ALICE",
       "corp",
       {"CORP-Domain Users", "CORP-sales", "BUILTIN-Print Operators",
        "BUILTIN-Remote Desktop Users"}},
      {"bob", "CORP", {"CORP-Domain Users"}},
      {"carol", "Corp", {}},
      {"nobody", "Corp", {}},
      {"dave", "Corp", {}},  // a local account of TS1 is no domain account
  };
  for (const Case& c : cases) {
    Groups list{"stale"};
    GetUserGroups(ts1, c.user, c.domain, /*local_mode=*/false, list);
    EXPECT_EQ(list, c.expected) << c.user << "@" << c.domain;
  }
}

TEST_F(GroupToolsFarm, AnUnreachableDomainGivesNoGroups) {
  MachineUserDirectory ts1(ts1_);
  Groups list{"stale"};
  GetUserGroups(ts1, "alice", "OTHER", false, list);
  EXPECT_TRUE(list.empty());

  // The controller's machine is gone: neither lookup can be answered.
  testing::TempDir elsewhere;
  std::filesystem::rename(dc_.root(), elsewhere.path() / "DC1");
  list = {"stale"};
  GetUserGroups(ts1, "alice", "Corp", false, list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(GetDomainControllerName(ts1), "\\\\DC1") << "the domain file still names it";
  std::filesystem::rename(elsewhere.path() / "DC1", dc_.root());
  list.clear();
  GetUserGroups(ts1, "alice", "Corp", false, list);
  EXPECT_EQ(list.size(), 4u);

  // The domain file is unreadable.
  DomainStore domains(ts1_);
  {
    std::ofstream out(domains.FileOf("Corp"), std::ios::trunc);
    out << "garbage line\n";
  }
  list = {"stale"};
  GetUserGroups(ts1, "alice", "Corp", false, list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(GetDomainControllerName(ts1), kNoDomainController);

  // The domain file is missing.
  std::filesystem::remove(domains.FileOf("Corp"));
  list = {"stale"};
  GetUserGroups(ts1, "alice", "Corp", false, list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(GetDomainControllerName(ts1), kNoDomainController);
}

TEST_F(GroupToolsFarm, DomainControllerNameFollowsMachineConf) {
  EXPECT_EQ(GetDomainControllerName(MachineUserDirectory(ts1_)), "\\\\DC1");
  EXPECT_EQ(GetDomainControllerName(MachineUserDirectory(dc_)), "\\\\DC1");
  EXPECT_EQ(GetDomainControllerName(MachineUserDirectory(ts9_)), "No Domain Controller");

  // The stand-alone server's groups come from itself only, with the BUILTIN- prefix.
  AccountStore ts9_accounts(ts9_, kFastKdf);
  ASSERT_TRUE(ts9_accounts.AddUser("frank", "f"));
  ASSERT_TRUE(ts9_accounts.AddGroup("Power Users"));
  ASSERT_TRUE(ts9_accounts.AddMember("Power Users", "frank"));
  Groups list;
  GetUserGroups(MachineUserDirectory(ts9_), "frank", "TS9", true, list);
  EXPECT_EQ(list, Groups{"BUILTIN-Power Users"});
}

// Sets KAVU_ROOT for one test and removes it again, also when the test fails.
struct ScopedRoot {
  explicit ScopedRoot(const std::filesystem::path& root) { Set(root); }
  ~ScopedRoot() { unsetenv("KAVU_ROOT"); }
  void Set(const std::filesystem::path& root) { setenv("KAVU_ROOT", root.c_str(), 1); }
};

TEST_F(GroupToolsFarm, RoutinesOverTheEnvironmentMachine) {
  ScopedRoot root(ts1_.root());
  EXPECT_EQ(GetDomainControllerName(), "\\\\DC1");
  Groups list;
  GetUserGroups("Alice", "Corp", false, list);
  EXPECT_EQ(list.size(), 4u);
  GetUserGroups("dave", "TS1", true, list);
  EXPECT_EQ(list, (Groups{"BUILTIN-Users", "BUILTIN-Administrators"}));

  root.Set(dir_.path() / "nowhere");
  EXPECT_EQ(GetDomainControllerName(), kNoDomainController);
  GetUserGroups("dave", "TS1", true, list);
  EXPECT_TRUE(list.empty());
}

TEST(NTGroupToolsTest, EachLookupRunsOnItsOwn) {
  testing::FakeUserDirectory directory;
  directory.controllers["CORP"] = "\\\\DC1";
  directory.local_groups["DC1\\alice"] = {"Administrators"};
  directory.global_groups["corp\\alice"] = {"sales"};
  Groups list;

  // The global lookup fails; the local one still runs on the controller.
  GetUserGroups(directory, "alice", "WEST", false, list);
  EXPECT_TRUE(list.empty()) << "no controller for WEST";
  directory.controllers["WEST"] = "\\\\DC1";
  GetUserGroups(directory, "alice", "west", false, list);
  EXPECT_EQ(list, Groups{"BUILTIN-Administrators"});

  // The local lookup fails; the global groups stay.
  directory.local_groups.clear();
  GetUserGroups(directory, "alice", "corp", false, list);
  EXPECT_EQ(list, Groups{"CORP-sales"});

  // Local mode asks this computer, whatever domain is passed.
  directory.local_asked.clear();
  GetUserGroups(directory, "alice", "corp", true, list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(directory.local_asked, Groups{"TS1"});

  EXPECT_EQ(GetDomainControllerName(directory), "No Domain Controller");
  directory.primary_controller = "\\\\DC1.corp.example";
  EXPECT_EQ(GetDomainControllerName(directory), "\\\\DC1.corp.example");
}

TEST(NTGroupToolsTest, GroupNameForms) {
  EXPECT_EQ(BuiltinGroupName("Administrators"), "BUILTIN-Administrators");
  EXPECT_EQ(DomainGroupName("corp", "Domain Users"), "CORP-Domain Users");
  EXPECT_EQ(kEveryoneGroup, "Everyone");
}

}  // namespace
}  // namespace kavu

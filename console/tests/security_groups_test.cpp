// The editor's group list from the machine's and the domain's accounts.
#include "console/security_groups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/startup_steps.h"
#include "platform/accounts/account_store.h"
#include "platform/accounts/domain_store.h"
#include "platform/registry/registry_sqlite.h"
#include "tests/support/temp_machine.h"

namespace kavu::pellow {
namespace {

using ::testing::ElementsAre;

TEST(SecurityGroupsTest, OutsideADomainTheLocalGroupsFollowEveryone) {
  kavu::testing::TempMachine machine;
  platform::AccountStore accounts(machine.machine());
  ASSERT_TRUE(accounts.AddGroup("Users"));
  ASSERT_TRUE(accounts.AddGroup("Remote Desktop Users"));
  platform::SqliteRegistry registry(machine.machine());
  SecurityGroups found = LoadSecurityGroups(machine.machine(), registry);
  EXPECT_THAT(found.groups,
              ElementsAre("Everyone", "BUILTIN-Users", "BUILTIN-Remote Desktop Users"));
  EXPECT_EQ(found.controller, "");
}

TEST(SecurityGroupsTest, InADomainTheGroupsComeFromItsController) {
  kavu::testing::TempDir dir;
  platform::MachineConfig dc_config;
  dc_config.name = "DC1";
  dc_config.address = "127.0.0.21";
  dc_config.domain = "corp";
  platform::Machine dc = kavu::testing::MachineIn(dir, dc_config);
  platform::MachineConfig ts_config = dc_config;
  ts_config.name = "TS1";
  ts_config.address = "127.0.0.22";
  platform::Machine ts = kavu::testing::MachineIn(dir, ts_config);
  platform::DomainStore domains(ts);
  ASSERT_TRUE(domains.Create("corp", "DC1"));
  ASSERT_TRUE(domains.AddGroup("corp", "Sales"));
  ASSERT_TRUE(platform::AccountStore(dc).AddGroup("Administrators"));
  ASSERT_TRUE(platform::AccountStore(ts).AddGroup("Users"));  // the server's own: not offered

  platform::SqliteRegistry registry(ts);
  SecurityGroups found = LoadSecurityGroups(ts, registry);
  EXPECT_THAT(found.groups, ElementsAre("Everyone", "CORP-Sales", "BUILTIN-Administrators"));
  EXPECT_EQ(found.controller, "DC1");

  // An alternate controller that does not exist here gives the domain's groups only.
  ASSERT_EQ(platform::WriteRegString(registry, platform::Hive::kLocalMachine,
                                     platform::kLocalParamsKey, "AlternateDC", "DC9"),
            platform::kErrorSuccess);
  found = LoadSecurityGroups(ts, registry);
  EXPECT_EQ(found.controller, "DC9");
  EXPECT_THAT(found.groups, ElementsAre("Everyone", "CORP-Sales"));
}

// The start-up window's four steps, each with its wait before the work it names; the groups of
// a step are read after its line is shown.
TEST(SecurityGroupsTest, TheStartShowsItsFourTimedStepsAroundTheGroupReads) {
  kavu::testing::TempMachine machine;
  platform::AccountStore accounts(machine.machine());
  ASSERT_TRUE(accounts.AddGroup("Users"));
  platform::SqliteRegistry registry(machine.machine());
  std::vector<std::string> events;
  StartupProgress progress;
  progress.show = [&](const std::string& text) { events.push_back(text); };
  progress.wait = [&](std::chrono::milliseconds wait) {
    events.push_back("wait " + std::to_string(wait.count()));
    // The local groups are read only after their line: adding one now is seen.
    if (events.size() == 6) {
      ASSERT_TRUE(accounts.AddGroup("Late"));
    }
  };
  SecurityGroups found = RunStartupSteps(machine.machine(), registry, progress);
  EXPECT_THAT(events, ElementsAre("Checking Domain Membership", "wait 250",
                                  "Loading Domain Security Groups", "wait 100",
                                  "Loading Local Security Groups", "wait 100",
                                  "Assigning Internal Memory Structures", "wait 100"));
  EXPECT_THAT(found.groups, ElementsAre("Everyone", "BUILTIN-Users", "BUILTIN-Late"));
}

}  // namespace
}  // namespace kavu::pellow

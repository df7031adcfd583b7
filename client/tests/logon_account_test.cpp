/*
 * Checks which account and registry hive the client logs on with. It is either the KAVU_USER
 * environment value paired with the machine's name, or a user and domain stored in the current
 * user's hive. The local machine's alternate-logon flag picks between the two, and setting the
 * alternate user writes only the user's hive.
 */
#include "client/logon_account.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/fake_registry.h"
#include "tests/support/temp_machine.h"

namespace kavu::client {
namespace {

using platform::Hive;
using platform::kClientKey;

TEST(LogonAccountTest, TakesTheAlternateUserOnlyWithAlternateLogon) {
  testing::TempMachine m;
  ::setenv("KAVU_USER", "procuser", 1);
  struct Case {
    std::optional<std::string> alternate;
    std::optional<std::string> user, dom;
    Account expected;
    Hive hive;
  };
  const std::string machine = m.machine().name();
  // Only an exact "1" turns alternate logon on. An absent value, "0", or "1 " with a trailing
  // space all fall back to the process user, the machine's name and the local machine hive.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "alice", "FARM", {"procuser", machine}, Hive::kLocalMachine},
           {"0", "alice", "FARM", {"procuser", machine}, Hive::kLocalMachine},
           {"1 ", "alice", "FARM", {"procuser", machine}, Hive::kLocalMachine},
           {"1", "alice", "FARM", {"alice", "FARM"}, Hive::kCurrentUser},
           // No domain: no user either.
           {"1", "alice", std::nullopt, {"", ""}, Hive::kCurrentUser},
           {"1", std::nullopt, std::nullopt, {"", ""}, Hive::kCurrentUser},
       }) {
    testing::FakeRegistry reg;
    // Writes a value only when the row has one, so a nullopt field stays absent from the registry.
    auto put = [&](Hive hive, std::string_view name, const std::optional<std::string>& v) {
      if (v) {
        ASSERT_EQ(platform::WriteRegString(reg, hive, kClientKey, name, *v), 0);
      }
    };
    put(Hive::kLocalMachine, kAlternateLogonValue, c.alternate);
    put(Hive::kCurrentUser, "user", c.user);
    put(Hive::kCurrentUser, "dom", c.dom);
    // Labels a failure with "-" for each absent value, e.g. "1/alice" or "-/alice".
    std::string where = c.alternate.value_or("-") + "/" + c.user.value_or("-");
    EXPECT_EQ(GetLogonAccount(reg, m.machine()), c.expected) << where;
    EXPECT_EQ(AlternateHive(reg), c.hive) << where;
  }
  ::unsetenv("KAVU_USER");
}

TEST(LogonAccountTest, SetsTheAlternateUserInTheUsersHive) {
  testing::FakeRegistry reg;
  // The alternate user goes to the current user's hive only; the local machine key gains no "user"
  // value.
  ASSERT_TRUE(SetAlternateUser(reg, {"Bob", "Farm"}));
  EXPECT_EQ(GetAlternateUser(reg), (Account{"Bob", "Farm"}));
  EXPECT_FALSE(platform::ReadRegString(reg, Hive::kLocalMachine, kClientKey, "user"));
}

}  // namespace
}  // namespace kavu::client

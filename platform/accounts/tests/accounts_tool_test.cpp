/*
 * Tests the kavu-accounts command in two ways: in this process, through AccountsTool with a
 * password callback and string streams, and as a program run from a shell. Two machines, DC1 and
 * TS1, share one temporary folder, so a domain created on one is seen by the other. The cases
 * build a domain, check exit codes and messages, read the password from standard input and run
 * several programs at once.
 */
#include "platform/accounts/accounts_tool.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "platform/accounts/account_store.h"
#include "platform/accounts/domain_store.h"
#include "platform/accounts/logon_user.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

constexpr int kFastKdf = 1000;

// Runs the tool in this process on a farm of DC1 and TS1.
class AccountsToolTest : public ::testing::Test {
 protected:
  // Returns the tool's exit code and leaves its output and errors in out_ and err_. A nullopt
  // password means the callback has none to give.
  int Run(const Machine& on, std::vector<std::string> args,
          std::optional<std::string> password = std::nullopt) {
    out_.str("");
    err_.str("");
    Machine fresh = *Machine::Open(on.root());  // machine.conf may have changed
    AccountsTool tool(
        fresh, [&] { return password; }, out_, err_, kFastKdf);
    return tool.Run(args);
  }
  MachineConfig Config(const std::string& name) {
    MachineConfig c;
    c.name = name;
    return c;
  }
  testing::TempDir dir_;
  // Both machines live in dir_, so their domain files share one folder beside them.
  Machine dc_ = testing::MachineIn(dir_, Config("DC1"));
  Machine ts1_ = testing::MachineIn(dir_, Config("TS1"));
  std::ostringstream out_, err_;
};

TEST_F(AccountsToolTest, BuildsADomainThatMembersLogOnTo) {
  EXPECT_EQ(Run(dc_, {"add-user", "alice"}, "alice pw"), 0) << err_.str();
  EXPECT_EQ(Run(dc_, {"add-group", "Administrators"}), 0);
  EXPECT_EQ(Run(dc_, {"add-member", "administrators", "ALICE"}), 0);
  // DC1 creates Corp and becomes its controller, as the list output below shows.
  EXPECT_EQ(Run(dc_, {"domain", "create", "Corp"}), 0) << err_.str();
  EXPECT_EQ(Run(dc_, {"domain", "join", "corp"}), 0);
  // Joining matches the domain in any case, yet TS1's config keeps the created spelling "Corp".
  EXPECT_EQ(Run(ts1_, {"domain", "join", "CORP"}), 0);
  EXPECT_EQ(Run(ts1_, {"domain", "add-group", "corp", "sales"}), 0);
  EXPECT_EQ(Run(ts1_, {"domain", "add-member", "corp", "SALES", "Alice"}), 0) << err_.str();

  std::optional<Machine> ts1 = Machine::Open(ts1_.root());
  ASSERT_TRUE(ts1);
  EXPECT_EQ(ts1->config().domain, "Corp");
  // TS1 checks alice's password against her account on DC1.
  EXPECT_TRUE(LogonUser(*ts1, "alice", "CORP", "alice pw"));
  EXPECT_EQ(DomainStore(*ts1).Read("CORP")->GroupsOf("alice"), std::vector<std::string>{"sales"});

  EXPECT_EQ(Run(ts1_, {"list"}), 0);
  // TS1 has no local accounts, so only the domain and its global group appear. DC1 lists its user
  // and local group first.
  EXPECT_EQ(out_.str(), "domain\tCorp\tcontroller\tDC1\nglobal\tsales\talice\n");
  EXPECT_EQ(Run(dc_, {"list"}), 0);
  EXPECT_EQ(out_.str(),
            "user\talice\ngroup\tAdministrators\talice\n"
            "domain\tCorp\tcontroller\tDC1\nglobal\tsales\talice\n");

  EXPECT_EQ(Run(dc_, {"set-password", "Alice"}, "new pw"), 0);
  EXPECT_FALSE(LogonUser(*ts1, "alice", "CORP", "alice pw"));
  // A password changed on the controller takes effect at once for logons on TS1.
  EXPECT_TRUE(LogonUser(*ts1, "alice", "CORP", "new pw"));
}

TEST_F(AccountsToolTest, ReportsFailuresAndBadUsage) {
  // Exit code 2 means bad usage and 1 a failed command; each error message must contain the given
  // text.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> password;
    int code;
    const char* message;
  } cases[] = {
      {{}, std::nullopt, 2, "usage"},
      {{"frobnicate"}, std::nullopt, 2, "usage"},
      {{"add-user"}, std::nullopt, 2, "usage"},
      {{"add-user", "bob"}, std::nullopt, 1, "no password"},
      {{"add-user", "b,ob"}, "pw", 1, "invalid user name"},
      {{"set-password", "nobody"}, "pw", 1, "no user nobody"},
      {{"add-member", "Users", "bob"}, std::nullopt, 1, "no user bob"},
      {{"domain", "join", "WEST"}, std::nullopt, 1, "no domain WEST"},
      {{"domain", "create", "bad.name"}, std::nullopt, 1, "invalid domain name"},
      {{"domain", "add-member", "WEST", "g", "u"}, std::nullopt, 1, "no domain WEST"},
      {{"domain"}, std::nullopt, 2, "usage"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(ts1_, c.args, c.password), c.code) << ::testing::PrintToString(c.args);
    EXPECT_NE(err_.str().find(c.message), std::string::npos) << err_.str();
  }
  // A global group can only take an account of the controller, and one it can reach.
  ASSERT_EQ(Run(ts1_, {"domain", "create", "WEST", "DC9"}), 0);
  ASSERT_EQ(Run(ts1_, {"domain", "add-group", "WEST", "sales"}), 0);
  EXPECT_EQ(Run(ts1_, {"domain", "add-member", "WEST", "sales", "bob"}), 1);
  EXPECT_NE(err_.str().find("cannot be reached"), std::string::npos) << err_.str();
  ASSERT_EQ(Run(ts1_, {"domain", "create", "EAST", "DC1"}), 0);
  ASSERT_EQ(Run(ts1_, {"domain", "add-group", "EAST", "sales"}), 0);
  EXPECT_EQ(Run(ts1_, {"domain", "add-member", "EAST", "sales", "bob"}), 1);
  EXPECT_NE(err_.str().find("no user bob on DC1"), std::string::npos) << err_.str();
}

TEST_F(AccountsToolTest, ProgramTakesThePasswordFromStandardInput) {
  std::string tool = testing::ProgramPath("kavu-accounts").string();
  std::vector<std::string> env{ts1_.RootEnvironmentEntry()};
  // The password travels through a pipe, never on the command line.
  testing::RunResult added = testing::RunProgram(
      {"/bin/sh", "-c", "printf 'piped secret\\n' | \"$0\" add-user erin", tool}, env);
  // sh ran the tool as "$0", so the piped password never appeared among its arguments.
  ASSERT_EQ(added.exit_code, 0) << added.output;
  testing::RunResult none =
      testing::RunProgram({"/bin/sh", "-c", "\"$0\" add-user frank </dev/null", tool}, env);
  // Empty standard input gives no password, and the add fails.
  EXPECT_EQ(none.exit_code, 1);
  testing::RunResult list = testing::RunProgram({tool, "list"}, env);
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.output, "user\terin\n");
  EXPECT_TRUE(LogonUser(ts1_, "ERIN", "TS1", "piped secret"));
  // The trailing newline is stripped from the piped password, and the user name ignores case.
  EXPECT_FALSE(LogonUser(ts1_, "erin", "TS1", "piped secret\n"));
  EXPECT_EQ(testing::RunProgram({tool}, env).exit_code, 2);
  // A KAVU_ROOT that names no machine makes the command fail with 1.
  EXPECT_EQ(testing::RunProgram({tool, "list"}, {"KAVU_ROOT=" + (dir_.path() / "none").string()})
                .exit_code,
            1);
}

TEST_F(AccountsToolTest, SeveralProgramsAtOnceLoseNoChange) {
  std::string tool = testing::ProgramPath("kavu-accounts").string();
  std::vector<std::string> env{ts1_.RootEnvironmentEntry()};
  std::vector<std::unique_ptr<testing::ChildProcess>> children;
  for (int i = 0; i < 8; ++i) {
    children.push_back(std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{tool, "add-group", "group" + std::to_string(i)}, env));
  }
  for (auto& child : children) EXPECT_EQ(child->Wait(std::chrono::seconds(10)), 0);
  std::optional<AccountDatabase> db = AccountStore(ts1_).Read();
  ASSERT_TRUE(db);
  // Eight processes, each adding a group at the same time, must leave all eight groups.
  EXPECT_EQ(db->groups.size(), 8u);
}

}  // namespace
}  // namespace kavu::platform

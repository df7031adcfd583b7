/*
 * Drives RunFarmKeyTool in-process against a temporary machine and its SQLite registry, with out
 * and err captured in string streams. The tests cover the make, show and set sequence, with hex
 * case normalised. They also cover bad keys and bad usage, which must leave no key stored. When
 * run as root, they check the refusal for both a stranger and a user of the machine, with each
 * attempt made in a child process that has dropped to that user.
 */
#include "shared/tools/farm_key_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "platform/accounts/account_identity.h"
#include "platform/registry/registry_sqlite.h"
#include "shared/farm_key.h"
#include "tests/support/as_other_user.h"
#include "tests/support/temp_machine.h"

namespace kavu {
namespace {

class FarmKeyToolTest : public ::testing::Test {
 protected:
  // Each call gets a fresh input stream built from input. Clearing out_ and err_ first means every
  // expectation sees only the last run's text.
  int Run(const std::vector<std::string>& args, const std::string& input = "") {
    std::istringstream in(input);
    out_.str("");
    err_.str("");
    return RunFarmKeyTool(args, machine_.machine(), registry_, in, out_, err_);
  }
  testing::TempMachine machine_;
  // Declared after machine_ because members are initialised in declaration order, so the registry
  // is built on an already constructed machine.
  platform::SqliteRegistry registry_{machine_.machine()};
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(FarmKeyToolTest, MakesShowsAndSetsTheKey) {
  EXPECT_EQ(Run({"show"}), 1);
  EXPECT_EQ(err_.str(), "kavu-farmkey: no farm key is set\n");

  ASSERT_EQ(Run({"make"}), 0) << err_.str();
  std::string made = out_.str();
  // 64 hex digits plus the newline.
  ASSERT_EQ(made.size(), 65u);
  std::string key;
  ASSERT_EQ(ReadFarmKey(registry_, machine_.machine(), &key), FarmKeyResult::kOk);
  EXPECT_EQ(FarmKeyToHex(key) + "\n", made);
  EXPECT_EQ(Run({"show"}), 0);
  EXPECT_EQ(out_.str(), made);

  // A second make would cut the server off its farm.
  EXPECT_EQ(Run({"make"}), 1);
  // The refused make must leave the first key in place, as the following show confirms.
  EXPECT_NE(err_.str().find("set already"), std::string::npos);
  EXPECT_EQ(Run({"show"}), 0);
  EXPECT_EQ(out_.str(), made);

  // Uppercase digits are accepted, and show prints lowercase, so 64 'C's come back as 64 'c's.
  std::string other(64, 'C');
  EXPECT_EQ(Run({"set", other}), 0) << err_.str();
  EXPECT_EQ(Run({"show"}), 0);
  EXPECT_EQ(out_.str(), std::string(64, 'c') + "\n");
  // The trailing newline of the piped input is removed before parsing.
  EXPECT_EQ(Run({"set", "-"}, std::string(64, '7') + "\n"), 0) << err_.str();
  EXPECT_EQ(Run({"show"}), 0);
  EXPECT_EQ(out_.str(), std::string(64, '7') + "\n");
}

TEST_F(FarmKeyToolTest, RefusesABadKeyAndBadUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit_code;
  } cases[] = {
      {{"set", "abc"}, "", 1},
      {{"set", std::string(64, 'g')}, "", 1},
      {{"set", "-"}, "", 1},
      {{"set"}, "", 2},
      {{"show", "extra"}, "", 2},
      {{"rotate"}, "", 2},
      {{}, "", 2},
  };
  // Bad keys exit 1: too short, non-hex, and empty standard input. Wrong shapes exit 2: missing
  // operand, extra operand, unknown command, and no arguments.
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args, c.input), c.exit_code) << ::testing::PrintToString(c.args);
  }
  std::string key;
  // Since no case stored anything, the registry still reports no key.
  EXPECT_EQ(ReadFarmKey(registry_, machine_.machine(), &key), FarmKeyResult::kMissing);
}

TEST_F(FarmKeyToolTest, RefusesAnyoneButTheAdministrator) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  // A stored key must exist so that any leak through show would be visible.
  ASSERT_EQ(Run({"make"}), 0);
  // A user of the machine (in its users group, which reads the client key) is no nearer to the
  // farm key than a stranger.
  ASSERT_TRUE(platform::AccountStore(machine_.machine(), 1000).AddUser("alice", "pw"));
  std::optional<platform::AccountIdentity> alice =
      platform::IdentityOf(machine_.machine(), "alice");
  ASSERT_TRUE(alice);
  auto attempt = [&](std::string* text) {
    // Opened inside the child, so the registry is used with the dropped user's rights.
    platform::SqliteRegistry registry(machine_.machine(), "nobody");
    std::istringstream in;
    std::ostringstream out, err;
    int shown = RunFarmKeyTool({"show"}, machine_.machine(), registry, in, out, err);
    int set =
        RunFarmKeyTool({"set", std::string(64, '1')}, machine_.machine(), registry, in, out, err);
    std::string key;
    FarmKeyResult read = ReadFarmKey(registry, machine_.machine(), &key);
    *text = err.str() + (out.str().empty() && key.empty() ? "" : "LEAKED");
    // The child exits 0 only if both commands returned 3 and the direct registry read also failed.
    return shown == 3 && set == 3 && read != FarmKeyResult::kOk ? 0 : 1;
  };
  for (const testing::OtherUserResult& child :
       {testing::RunAsNobody(machine_.root(), attempt),
        testing::RunAsIdentity(machine_.root(), *alice, attempt)}) {
    EXPECT_EQ(child.exit_code, 0) << child.text;
    // The refusal names the machine, here TS1.
    EXPECT_NE(child.text.find("access denied: only the administrator of TS1"), std::string::npos)
        << child.text;
    EXPECT_EQ(child.text.find("LEAKED"), std::string::npos);
  }
}

}  // namespace
}  // namespace kavu

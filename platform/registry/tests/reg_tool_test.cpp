/*
 * Tests RunRegTool, the command-line front end for set, query and delete. It runs against a
 * SqliteRegistry on a temporary machine, against a FakeRegistry that returns chosen errors, and as
 * the built kavu-reg program. Each run returns an exit code, writes listings to `out` and writes
 * messages to `err`. The tests pin the exact text of both streams and show that refused command
 * lines write nothing.
 */
#include "platform/registry/reg_tool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "platform/registry/registry_sqlite.h"
#include "tests/support/as_other_user.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_registry.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

using testing::TempMachine;

constexpr const char* kKey = "SOFTWARE\\Brennholt\\Kavu\\LocalParams";

class RegToolTest : public ::testing::Test {
 protected:
  // Both streams are cleared before each run, so every assertion sees only this command's output.
  int Run(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    return RunRegTool(args, reg_, out_, err_);
  }

  TempMachine tm_;
  // Declared after tm_ because members initialize in declaration order, so the machine exists
  // before the registry is built from it.
  SqliteRegistry reg_{tm_.machine()};
  std::ostringstream out_, err_;
};

TEST_F(RegToolTest, SetsQueriesAndDeletesEachType) {
  struct Case {
    std::vector<std::string> set;  // after "set HKLM <key> <name>"
    std::string shown;
  };
  const Case cases[] = {
      {{"sz", "C:\\Program Files\\App"}, "Path\tREG_SZ\tC:\\Program Files\\App\n"},
      {{"sz", ""}, "Path\tREG_SZ\t\n"},
      {{"dword", "443"}, "Path\tREG_DWORD\t443\n"},
      {{"dword", "0x10"}, "Path\tREG_DWORD\t16\n"},
      {{"dword", "4294967295"}, "Path\tREG_DWORD\t4294967295\n"},
      // Negative decimals as their two's complement, as a console that writes -1 means it.
      {{"dword", "-1"}, "Path\tREG_DWORD\t4294967295\n"},
      {{"dword", "-2147483648"}, "Path\tREG_DWORD\t2147483648\n"},
      {{"multi", "TS1", "TS2"}, "Path\tREG_MULTI_SZ\tTS1\tTS2\n"},
  };
  // Every case writes the same value name, Path, so each set replaces the last. The loop ends
  // holding the multi-string value that the key listing below expects.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    std::vector<std::string> args = {"set", "HKLM", kKey, "Path"};
    args.insert(args.end(), c.set.begin(), c.set.end());
    ASSERT_EQ(Run(args), 0) << err_.str();
    ASSERT_EQ(Run({"query", "HKLM", kKey, "Path"}), 0) << err_.str();
    EXPECT_EQ(out_.str(), c.shown);
  }
  ASSERT_EQ(Run({"set", "HKLM", std::string(kKey) + "\\Sub", "X", "sz", "y"}), 0);
  // A query without a value name lists the subkeys first, in brackets, and then the key's own
  // values.
  ASSERT_EQ(Run({"query", "HKLM", kKey}), 0);
  EXPECT_EQ(out_.str(), "[Sub]\nPath\tREG_MULTI_SZ\tTS1\tTS2\n");

  EXPECT_EQ(Run({"delete", "HKLM", kKey, "Path"}), 0);
  EXPECT_EQ(Run({"query", "HKLM", kKey, "Path"}), 1);
  // Deleting a key that still has Sub succeeds and removes Sub too, as the OpenKey check shows.
  EXPECT_EQ(Run({"delete", "HKLM", kKey}), 0);
  EXPECT_EQ(Run({"query", "HKLM", kKey}), 1);
  EXPECT_EQ(reg_.OpenKey(Hive::kLocalMachine, std::string(kKey) + "\\Sub"), kErrorFileNotFound);
}

// A command line that does not say exactly one thing is refused and writes nothing.
TEST_F(RegToolTest, RefusesWhatItCannotTakeWhole) {
  // The list includes one below -2147483648 and one above 4294967295. It also has "-0" and "-0x1",
  // which are refused although their magnitude fits, as well as extra arguments, an unknown type,
  // a missing key and an unknown command.
  const std::vector<std::string> refused[] = {
      {"set", "HKLM", kKey, "Port", "dword", "443x"},
      {"set", "HKLM", kKey, "Port", "dword", "-2147483649"},
      {"set", "HKLM", kKey, "Port", "dword", "-0"},
      {"set", "HKLM", kKey, "Port", "dword", "--1"},
      {"set", "HKLM", kKey, "Port", "dword", "-0x1"},
      {"set", "HKLM", kKey, "Port", "dword", "4294967296"},
      {"set", "HKLM", kKey, "Port", "dword", "0x"},
      {"set", "HKLM", kKey, "Port", "dword", ""},
      {"set", "HKLM", kKey, "Port", "dword", "1", "2"},
      {"set", "HKLM", kKey, "Port", "sz", "a", "b"},
      {"set", "HKLM", kKey, "Port", "binary", "00"},
      {"query", "HKLM"},
      {"query", "HKLM", kKey, "Port", "extra"},
      {"rename", "HKLM", kKey},
  };
  for (const auto& args : refused) {
    // The trace shows the last argument, so a failure points at the line that was wrongly
    // accepted.
    SCOPED_TRACE(args.back());
    EXPECT_EQ(Run(args), 2);
    EXPECT_NE(err_.str().find("usage"), std::string::npos);
  }
  // No refused line created the key, even those whose hive, key and name were all valid.
  EXPECT_EQ(reg_.OpenKey(Hive::kLocalMachine, kKey), kErrorFileNotFound);
}

TEST_F(RegToolTest, SaysWhichFailureItMet) {
  EXPECT_EQ(Run({"query", "HKLM", kKey, "Nothing"}), kRegToolNotFound);
  EXPECT_EQ(err_.str(), std::string("kavu-reg: not found: HKLM\\") + kKey + " value Nothing\n");
  EXPECT_EQ(Run({"delete", "HKLM", "SOFTWARE\\None"}), kRegToolNotFound);
  EXPECT_EQ(Run({"set", "HKXX", kKey, "Port", "sz", "a"}), kRegToolInvalidName);
  EXPECT_NE(err_.str().find("HKXX is not a hive"), std::string::npos) << err_.str();

  // Each registry result maps to an exit code and a message prefix. A result with no message of
  // its own falls back to kRegToolFailed and is shown by its number.
  struct Case {
    RegResult result;
    int exit_code;
    std::string message;
  } cases[] = {
      {kErrorBusy, kRegToolBusy, "kavu-reg: busy: another program holds the hive of HKLM"},
      {kErrorInvalidParameter, kRegToolInvalidName, "kavu-reg: invalid name: HKLM\\"},
      {kErrorBadDb, kRegToolFailed, "kavu-reg: the hive of HKLM cannot be read (damaged)"},
      {kErrorAccessDenied, kRegToolAccessDenied, "kavu-reg: access denied: HKLM\\"},
      {kErrorMoreData, kRegToolFailed, "kavu-reg: failed with error 234"},
  };
  std::vector<int> codes;
  for (const Case& c : cases) {
    testing::FakeRegistry fake;
    // The hook makes every QueryValue return the case's result, so the mapping is tested without a
    // really failing hive.
    fake.query_hook = [&](Hive, std::string_view, std::string_view) {
      return std::optional<RegResult>(c.result);
    };
    std::ostringstream out, err;
    EXPECT_EQ(RunRegTool({"query", "HKLM", kKey, "Port"}, fake, out, err), c.exit_code);
    // rfind(message, 0) == 0 checks only that err starts with the message; the key path after it
    // is not checked.
    EXPECT_EQ(err.str().rfind(c.message, 0), 0u) << err.str();
  }
}

TEST(KavuRegProgramTest, ADeniedChangeSaysWhoMayMakeIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  TempMachine tm;
  // The child runs as nobody. The last argument to RunRegTool names who may write, and the message
  // must quote it along with the HKCU hint.
  testing::OtherUserResult child = testing::RunAsNobody(tm.root(), [&](std::string* text) {
    SqliteRegistry reg(tm.machine(), "nobody");
    std::ostringstream out, err;
    int code = RunRegTool({"set", "HKLM", kKey, "Port", "dword", "1"}, reg, out, err,
                          "the administrator of TS1");
    *text = err.str();
    return code;
  });
  EXPECT_EQ(child.exit_code, kRegToolAccessDenied) << child.text;
  EXPECT_EQ(child.text, std::string("kavu-reg: access denied: HKLM\\") + kKey +
                            " may be changed only by the administrator of TS1 (other users "
                            "change only HKCU)\n");
}

TEST(KavuRegProgramTest, WritesTheRegistryOfItsMachine) {
  TempMachine tm;
  // The program finds its machine through KAVU_ROOT. The last run sets it empty and must fail with
  // exit code 1.
  const std::string env = "KAVU_ROOT=" + tm.root().string();
  const std::string program = testing::ProgramPath("kavu-reg").string();
  // The real binary runs in its own process, and a fresh SqliteRegistry then reads its write,
  // showing that it landed in the hive files of that root.
  auto set = testing::RunProgram({program, "set", "HKLM", kKey, "SSL_Port", "sz", "8443"}, {env});
  ASSERT_EQ(set.exit_code, 0);
  SqliteRegistry reg(tm.machine());
  EXPECT_EQ(ReadRegString(reg, Hive::kLocalMachine, kKey, "SSL_Port"), "8443");
  auto query = testing::RunProgram({program, "query", "HKLM", kKey, "ssl_port"}, {env});
  EXPECT_EQ(query.exit_code, 0);
  EXPECT_EQ(query.output, "ssl_port\tREG_SZ\t8443\n");  // found without case, shown as asked
  EXPECT_EQ(testing::RunProgram({program, "query", "HKLM", kKey}, {"KAVU_ROOT="}).exit_code, 1);
}

}  // namespace
}  // namespace kavu::platform

// The administrator's tools as programs: each refusal says why and exits with the code the
// tools share (0 done, 1 failed, 2 usage, 3 access denied).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "shared/db_file_container.h"
#include "tests/support/as_other_user.h"
#include "tests/support/child_process.h"
#include "tests/support/store_faults.h"
#include "tests/support/temp_machine.h"

namespace kavu {
namespace {

namespace fs = std::filesystem;
using testing::ProgramPath;

// Exit code and combined output of one tool run; exit_code stays -1 until a run sets it.
struct Outcome {
  int exit_code = -1;
  std::string text;  // standard output and error together
};

// Runs `tool` with `args` on the machine, as this user or as nobody.
Outcome RunTool(const std::string& tool, const std::vector<std::string>& args,
                const platform::Machine& machine, bool as_nobody) {
  // The shell execs the tool, passed as $0, with the given arguments and redirects standard error
  // into standard output. text therefore holds both streams in the order they were written.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                                   ProgramPath(tool).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Only the machine's root entry is in the environment, so the tools find the machine through it.
  const std::vector<std::string> env = {machine.RootEnvironmentEntry()};
  if (!as_nobody) {
    testing::RunResult r = testing::RunProgram(argv, env);
    return {r.exit_code, r.output};
  }
  // The program runs in a child that has dropped to nobody, and its output and exit code come back
  // through OtherUserResult.
  testing::OtherUserResult child = testing::RunAsNobody(machine.root(), [&](std::string* text) {
    testing::RunResult r = testing::RunProgram(argv, env);
    *text = r.output;
    return r.exit_code;
  });
  return {child.exit_code, child.text};
}

// A damaged store is refused alike by every reader, also for a file whose own pages are whole.
TEST(ToolRefusalsTest, ADamagedStoreIsRefusedToEveryReader) {
  testing::TempMachine tm;
  testing::TempDir dir;
  const std::string damaged = (dir.path() / "damaged.tdb").string();
  ASSERT_EQ(CreateContainer(damaged), StoreStatus::kOk);
  ASSERT_EQ(WriteContainerFile(damaged, "BRAX_SVR.TXT", {"TS1", "TS2"}), StoreStatus::kOk);
  ASSERT_EQ(WriteContainerFile(damaged, "OTHER.TXT", {"kept"}), StoreStatus::kOk);
  // Damages the store at BRAX_SVR.TXT's table page while OTHER.TXT's own pages stay whole, so a
  // reader that checked only its own file would pass.
  ASSERT_TRUE(testing::OverwriteTablePage(damaged, "BRAX_SVR.TXT"));
  // list, read and exists each check the whole store first, so all three fail with the same text.
  for (const std::string command : {"list", "read", "exists"}) {
    std::vector<std::string> args = {"--store", damaged, command};
    // list takes no name; read and exists ask for the undamaged file.
    if (command != "list") args.push_back("OTHER.TXT");
    Outcome o = RunTool("kavu-store", args, tm.machine(), false);
    EXPECT_EQ(o.exit_code, 1) << command << "\n" << o.text;
    EXPECT_EQ(o.text,
              "kavu-store: " + command + " failed on " + damaged + ": damaged or not a store\n")
        << command;
  }
}

TEST(ToolRefusalsTest, EachToolSaysWhyWithTheSharedExitCodes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tools as another user";
  testing::TempMachine tm;
  testing::TempDir dir;
  const platform::Machine& machine = tm.machine();
  const std::string store = machine.StorePath().string();
  ASSERT_EQ(CreateContainer(store), StoreStatus::kOk);
  ASSERT_EQ(WriteContainerFile(store, "BRAX_SVR.TXT", {"TS1"}), StoreStatus::kOk);
  const fs::path damaged = dir.path() / "damaged.tdb";
  ASSERT_EQ(CreateContainer(damaged.string()), StoreStatus::kOk);
  ASSERT_EQ(WriteContainerFile(damaged.string(), "BRAX_SVR.TXT", {"TS1", "TS2"}), StoreStatus::kOk);
  ASSERT_TRUE(testing::OverwriteTablePage(damaged, "BRAX_SVR.TXT"));
  // The group added here is what the administrator's account list is expected to show.
  ASSERT_EQ(RunTool("kavu-accounts", {"add-group", "Operators"}, machine, false).exit_code, 0);
  // Target folders for kavu-machine create; the one given a bad OS version must end up without
  // machine.conf.
  const fs::path banana = dir.path() / "banana";
  const fs::path xp = dir.path() / "xp";

  struct Case {
    const char* what;
    std::string tool;
    std::vector<std::string> args;
    bool as_nobody;
    int exit_code;
    std::string says;
  } cases[] = {
      {"a damaged store does not list",
       "kavu-store",
       {"--store", damaged.string(), "list"},
       false,
       1,
       "kavu-store: list failed on " + damaged.string() + ": damaged or not a store\n"},
      {"a whole store lists", "kavu-store", {"list"}, false, 0, "BRAX_SVR.TXT\n"},
      {"another user reads what is open to all",
       "kavu-store",
       {"read", "BRAX_SVR.TXT"},
       true,
       0,
       "TS1\n"},
      {"another user cannot change the store",
       "kavu-store",
       {"replace", "BRAX_SVR.TXT", "X"},
       true,
       3,
       "kavu-store: access denied: replace needs to change " + store +
           ", which this user may not\n"},
      {"the administrator lists the accounts",
       "kavu-accounts",
       {"list"},
       false,
       0,
       "group\tOperators\n"},
      {"another user cannot list them",
       "kavu-accounts",
       {"list"},
       true,
       3,
       "kavu-accounts: access denied: only the administrator of TS1 lists its accounts\n"},
      {"an OS version that is none",
       "kavu-machine",
       {"create", banana.string(), "--name", "TS9", "--os", "banana"},
       false,
       1,
       "kavu-machine: the OS version banana is not MAJOR.MINOR, such as 5.2\n"},
      {"a version of the form",
       "kavu-machine",
       {"create", xp.string(), "--name", "TS8", "--os", "5.1"},
       false,
       0,
       "created TS8 (127.0.0.1) at " + xp.string() + "\n"},
  };
  // Each case runs as this user, or as nobody when as_nobody is set. The cases cover: a damaged
  // store against a whole one; a read allowed to another user against a replace refused with 3;
  // the accounts list shown only to the administrator; and an OS version checked for the
  // MAJOR.MINOR form.
  for (const Case& c : cases) {
    Outcome o = RunTool(c.tool, c.args, machine, c.as_nobody);
    EXPECT_EQ(o.exit_code, c.exit_code) << c.what << "\n" << o.text;
    EXPECT_EQ(o.text, c.says) << c.what;
  }
  // A machine without accounts yet is refused to another user alike, not listed as empty.
  testing::TempMachine fresh;
  // A fresh machine with no accounts yet still gives another user the refusal, not an empty list.
  Outcome o = RunTool("kavu-accounts", {"list"}, fresh.machine(), true);
  EXPECT_EQ(o.exit_code, 3) << o.text;
  EXPECT_EQ(o.text,
            "kavu-accounts: access denied: only the administrator of TS1 lists its accounts\n");
  // Refused, nothing was made or changed.
  EXPECT_FALSE(fs::exists(banana / "machine.conf"));
  std::vector<std::string> lines;
  // The replace refused to nobody left the store's file as it was written.
  ASSERT_EQ(ReadContainerFile(store, "BRAX_SVR.TXT", &lines), StoreStatus::kOk);
  EXPECT_EQ(lines, std::vector<std::string>{"TS1"});
}

}  // namespace
}  // namespace kavu

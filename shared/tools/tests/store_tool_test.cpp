/*
 * Checks kavu-store both as a built program run against a temporary machine's store and in-process
 * through RunStoreTool. The program steps run in order and depend on one another, each expecting
 * the store as the previous steps left it. The other tests cover lines read from standard input
 * and the error text for each kind of failure.
 */
#include "shared/tools/store_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "shared/db_file_container.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"

namespace kavu {
namespace {

using testing::ProgramPath;
using testing::RunProgram;

TEST(StoreToolTest, WorksOnTheMachineStore) {
  testing::TempMachine machine;
  // Only the machine's root entry is passed, so the tool reaches the machine's store without
  // --store.
  const std::vector<std::string> env = {machine.machine().RootEnvironmentEntry()};
  const std::string tool = ProgramPath("kavu-store").string();
  const std::string store = machine.machine().StorePath().string();
  struct Step {
    std::vector<std::string> args;
    int exit_code;
    std::string output;
  } steps[] = {
      {{"list"}, 1, ""},  // no store yet, and none is made
      {{"create"}, 0, ""},
      {{"create"}, 1, ""},
      {{"write", "BRAX_SVR.TXT", "TS1", "TS2"}, 0, ""},
      {{"write", "brax_svr.txt", "TS3"}, 1, ""},
      {{"write", "EMPTY.CNF"}, 0, ""},
      {{"replace", "SL_FLAG.CNF", "7"}, 0, ""},
      {{"list"}, 0, "BRAX_SVR.TXT\nEMPTY.CNF\nSL_FLAG.CNF\n"},
      {{"list", "*.CNF"}, 0, "EMPTY.CNF\nSL_FLAG.CNF\n"},
      {{"read", "brax_svr.txt"}, 0, "TS1\nTS2\n"},
      {{"exists", "EMPTY.CNF"}, 0, ""},
      {{"delete", "EMPTY.CNF"}, 0, ""},
      {{"exists", "EMPTY.CNF"}, 1, ""},
      {{"read", "EMPTY.CNF"}, 1, ""},
      {{"--store", "C:\\system32\\VELMGATE\\KAVU.TDB", "read", "SL_FLAG.CNF"}, 0, "7\n"},
      {{"frobnicate"}, 2, ""},
      {{}, 2, ""},
  };
  // The steps cover: list before create fails and makes no store; a second create is refused;
  // write is refused for a name already present in another case; replace creates a file; listing
  // works with and without a mask; read ignores case; exists gives 1 after delete; a
  // backslash-separated --store path reaches the same store; and two usage errors.
  for (const Step& step : steps) {
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), step.args.begin(), step.args.end());
    SCOPED_TRACE(::testing::PrintToString(step.args));
    testing::RunResult r = RunProgram(argv, env);
    EXPECT_EQ(r.exit_code, step.exit_code);
    EXPECT_EQ(r.output, step.output);
    // Only the first step, list before create, also checks that no store file was created.
    if (step.args == std::vector<std::string>{"list"} && step.exit_code == 1) {
      EXPECT_FALSE(std::filesystem::exists(store));
    }
  }
}

TEST(StoreToolTest, ReadsLinesFromStandardInput) {
  testing::TempDir dir;
  const std::string store = (dir.path() / "s.tdb").string();
  ASSERT_EQ(CreateContainer(store), StoreStatus::kOk);
  // The blank middle line must come back as an empty line.
  std::istringstream in("first\n\nthird\n");
  std::ostringstream out, err;
  EXPECT_EQ(RunStoreTool({"--store", store, "write", "A.TXT", "-"}, in, out, err), 0);
  std::vector<std::string> lines;
  ASSERT_EQ(ReadContainerFile(store, "A.TXT", &lines), StoreStatus::kOk);
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "", "third"}));
}

// A failure says which it is: no store, a missing file, a bad name, a damaged store.
TEST(StoreToolTest, SaysWhyAnOperationFailed) {
  testing::TempDir dir;
  const std::string store = (dir.path() / "kavu.tdb").string();
  auto run = [&](std::vector<std::string> args) {
    // Every run names the same explicit store, which does not exist until create.
    args.insert(args.begin(), {"--store", store});
    std::istringstream in;
    std::ostringstream out, err;
    int code = RunStoreTool(args, in, out, err);
    return std::to_string(code) + " " + err.str();
  };
  EXPECT_EQ(run({"read", "A.TXT"}), "1 kavu-store: read failed on " + store + ": no store\n");
  ASSERT_EQ(run({"create"}), "0 ");
  EXPECT_EQ(run({"read", "A.TXT"}), "1 kavu-store: read failed on " + store + ": missing\n");
  EXPECT_EQ(run({"write", std::string(40, 'N'), "x"}),
            "1 kavu-store: write failed on " + store + ": invalid name\n");
  // exists on a missing file exits 1 and writes nothing to err.
  EXPECT_EQ(run({"exists", "A.TXT"}), "1 ");
  // Truncating the file to zero bytes makes it read as damaged rather than as missing.
  std::filesystem::resize_file(store, 0);
  EXPECT_EQ(run({"list"}), "1 kavu-store: list failed on " + store + ": damaged or not a store\n");
}

}  // namespace
}  // namespace kavu

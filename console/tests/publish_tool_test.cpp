// Publishing from a script through the console's editor.
#include "console/publish_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "console/tests/console_fixture.h"
#include "tests/support/child_process.h"

namespace kavu::pellow {
namespace {

using ::testing::ElementsAre;

class PublishToolTest : public testing::ConsoleFixture {
 protected:
  // Each test starts with a three-server farm list and a version counter of 1, which each
  // successful publish raises by one.
  PublishToolTest() {
    Write("BRAX_SVR.TXT", {"TS1", "TS2", "TS3"});
    Write("SL_FLAG.CNF", {"1"});
  }
  // Both streams are cleared and a new console is started, so each call's output and errors are
  // checked on their own. The editor's return status is passed straight through.
  int Publish(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    auto console = StartConsole();
    return PublishApplication(
        args, *console, [](const std::string&) { return std::string(); }, out_, err_);
  }
  // The tool prints the reference it wrote followed by a newline. Only that one newline is
  // dropped.
  std::string Reference() const {
    std::string ref = out_.str();
    if (!ref.empty() && ref.back() == '\n') ref.pop_back();
    return ref;
  }
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(PublishToolTest, WritesTheApplicationAsTheEditorDoes) {
  // "ts2" comes back upper-cased as TS2. The second --host carries a trailing "4", which lands in
  // the last column of its row; the first host gets 0.
  ASSERT_EQ(Publish({"--program",
                     "C:\\Tools\\paint.exe",
                     "--description",
                     "Paint",
                     "--host",
                     "ts2",
                     "C:\\Tools\\paint.exe",
                     "C:\\Tools",
                     "--host",
                     "TS3",
                     "C:\\Tools\\paint.exe",
                     "C:\\Tools",
                     "4",
                     "--balance",
                     "11111",
                     "--window",
                     "2",
                     "--tls",
                     "--relay",
                     "relay.farm.example:8443",
                     "--devices",
                     "110",
                     "--extension",
                     ".bmp"}),
            0)
      << err_.str();
  const std::string ref = Reference();
  ASSERT_FALSE(ref.empty());
  EXPECT_THAT(Read("APPS.VLX"), ElementsAre("Everyone," + ref + ",Paint,"));
  // The row the editor made for this server (TS1) is not ticked: only the hosts named.
  EXPECT_THAT(Read("SL_" + ref + ".SIF"),
              ElementsAre("TS2,C:\\Tools\\paint.exe,C:\\Tools,Everyone,0",
                          "TS3,C:\\Tools\\paint.exe,C:\\Tools,Everyone,4"));
  // Each of the five --balance digits becomes its own line.
  EXPECT_THAT(Read("SL_" + ref + ".LDI"), ElementsAre("1", "1", "1", "1", "1"));
  // The window value comes first, then 1 for --tls, then the relay, then the three --devices
  // digits one per line.
  EXPECT_THAT(Read("SL_" + ref + ".SCD"),
              ElementsAre("2", "1", "relay.farm.example:8443", "1", "1", "0"));
  // The extension is stored without its leading dot.
  EXPECT_THAT(Read("SL_" + ref + ".XTN"), ElementsAre("bmp"));
  EXPECT_THAT(Read("SL_FLAG.CNF"), ElementsAre("2"));

  // Without hosts, the editor's own row for this server.
  ASSERT_EQ(Publish({"--program", "C:\\Tools\\sleep.exe", "--description", "Notes"}), 0);
  // With no --host, only this server's row is written, and its working directory is the program's
  // folder with a trailing backslash.
  EXPECT_THAT(Read("SL_" + Reference() + ".SIF"),
              ElementsAre("TS1,C:\\Tools\\sleep.exe,C:\\Tools\\,Everyone,0"));
  EXPECT_THAT(Read("SL_FLAG.CNF"), ElementsAre("3"));
}

// Argument errors end with status 2 and checks against the farm or the values with 1. An empty
// expected error matches any text, so the relay case checks only its status.
TEST_F(PublishToolTest, RefusalsWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* error;
  } cases[] = {
      {{"--description", "Paint"}, 2, "--program and --description are needed"},
      {{"--program", "p.exe", "--description", "P", "--colour", "red"}, 2, "unknown"},
      {{"--program", "p.exe", "--description", "P", "--balance", "11"}, 2, "--balance"},
      {{"--program", "p.exe", "--description", "P", "--host", "TS9", "p.exe", "C:\\"},
       1,
       "TS9 is not in the farm's server list"},
      {{"--program", "p.exe", "--description", "P", "--relay", "a,b"}, 1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Publish(c.args), c.status) << c.error;
    EXPECT_THAT(err_.str(), ::testing::HasSubstr(c.error));
    EXPECT_EQ(out_.str(), "");
  }
  // After every refusal the store still holds no application and the counter is still 1.
  EXPECT_THAT(Read("APPS.VLX"), ::testing::IsEmpty());
  EXPECT_THAT(Read("SL_FLAG.CNF"), ElementsAre("1"));
}

TEST_F(PublishToolTest, TheProgramPrintsTheReferenceItWrote) {
  // The built tool runs as a child process against the same machine root. Its output, less the
  // final newline, must be the reference written into APPS.VLX.
  kavu::testing::RunResult run = kavu::testing::RunProgram(
      {kavu::testing::ProgramPath("pellow-publish").string(), "--root", machine_.root().string(),
       "--program", "/usr/bin/xterm", "--description", "Terminal"});
  ASSERT_EQ(run.exit_code, 0);
  ASSERT_FALSE(run.output.empty());
  run.output.pop_back();
  EXPECT_THAT(Read("APPS.VLX"), ElementsAre("Everyone," + run.output + ",Terminal,"));
}

}  // namespace
}  // namespace kavu::pellow

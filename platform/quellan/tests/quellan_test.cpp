// QUELLAN.DLL loaded through the loader from a machine's system directory, asked from inside a
// real session of kavu-termsrv (an RDP test client's start program) and from the console.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/support/terminal_server_fixture.h"

namespace kavu::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProgramPath;
using testing::WaitUntil;

// "name=value" lines as a map; a null text is kept as "(null)".
std::map<std::string, std::string> Answers(const std::string& text) {
  // Each "key=value" line splits at its first '=', so a value may itself hold '='. A repeated key
  // keeps its last value. Any other line is dropped, except one ending in " null".
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      out[line.substr(0, eq)] = line.substr(eq + 1);
    } else if (line.size() > 5 && line.ends_with(" null")) {
      // The length check keeps the key from being empty: "0 initial_program null" becomes key "0
      // initial_program" with "(null)".
      out[line.substr(0, line.size() - 5)] = "(null)";
    }
  }
  return out;
}

// Each test loads its own build of the library from the machine's system directory, put there by
// SetUp.
class QuellanTest : public testing::TerminalServerFixture {
 protected:
  void SetUp() override {
    TerminalServerFixture::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(machine_->SystemDirectory());
    // The machine may link the built library already; this test loads its own copy.
    fs::remove(machine_->SystemDirectory() / "libquellan.so");
    // copy_file with default options fails when the target exists, which is why the remove above
    // must come first.
    fs::copy_file(KAVU_QUELLAN_LIBRARY, machine_->SystemDirectory() / "libquellan.so");
  }

  // What the probe answers from the console (no session in its environment).
  std::map<std::string, std::string> AskFromTheConsole(std::vector<std::string> ids = {}) {
    // "-" makes the probe write its answers to standard output, where RunResult's output collects
    // them.
    std::vector<std::string> argv = {ProgramPath("kavu-test-quellan-probe").string(), "-"};
    argv.insert(argv.end(), ids.begin(), ids.end());
    // Only the root entry is passed, with no session entry, so the library must answer mysessionid
    // with 0.
    testing::RunResult r = testing::RunProgram(argv, {machine_->RootEnvironmentEntry()}, 20s);
    // Exit code 0 means the probe found the library and every export.
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return Answers(r.output);
  }
};

TEST_F(QuellanTest, AProgramInASessionLearnsItsSessionFromTheLibrary) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const fs::path out = dir_.path() / "answers";
  const fs::path work = dir_.path() / "work";
  fs::create_directories(work);
  testing::RdpClientOptions o =
      Client(ProgramPath("kavu-test-quellan-probe").string() + " --stay " + out.string());
  o.client_name = "WS-07";
  o.working_directory = work.string();
  testing::RdpTestClient client(o);
  std::string error;
  ASSERT_TRUE(client.Connect(20s, &error)) << error;
  // The probe renames a finished ".part" file into place, so once the file exists it is whole.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(out); }, 30s)) << "the probe never answered";

  std::ifstream in(out);
  std::map<std::string, std::string> got =
      Answers(std::string(std::istreambuf_iterator<char>(in), {}));
  // The terminal server's own record of session 1 supplies the client address the library's answer
  // must match.
  std::optional<SessionInfo> session = Session(1);
  ASSERT_TRUE(session);
  // The address must parse as IPv4, so the exact match below exercises the IPv4 branch of the
  // library's address decoding.
  in_addr parsed{};
  EXPECT_EQ(inet_pton(AF_INET, session->client_address.c_str(), &parsed), 1)
      << session->client_address;
  // Per the header, state 0 means active. application_name drops the probe's folder and its
  // "--stay OUT" arguments.
  const std::map<std::string, std::string> want = {
      {"mysessionid", "1"},
      {"1 session_state", "0"},
      {"1 client_name", "WS-07"},
      {"1 application_name", "kavu-test-quellan-probe"},
      {"1 initial_program", o.shell},
      {"1 working_directory", work.string()},
      {"1 client_ip_address", session->client_address},
  };
  // Comparing whole maps also fails on any extra "after the free" line, whose key differs from the
  // expected ones.
  EXPECT_EQ(got, want);

  // The same session seen from the console; then once its client has gone.
  setenv("KAVU_ROOT", machine_->root().c_str(), 1);
  std::map<std::string, std::string> console = AskFromTheConsole({"1"});
  EXPECT_EQ(console["1 session_state"], "0");
  EXPECT_EQ(console["1 client_name"], "WS-07");
  client.Disconnect();
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::optional<SessionInfo> s = Session(1);
        return s && s->state == ConnectState::kDisconnected;
      },
      20s));
  // Each probe is a new process, so its library answers afresh; 4 is the disconnected state.
  EXPECT_EQ(AskFromTheConsole({"1"})["1 session_state"], "4");
  // This puts the test process's environment back the way it was before the setenv.
  unsetenv("KAVU_ROOT");
}

// Session 0 is the console, state 1, with no client. Session 7 does not exist, so its number is
// -1, its texts are empty and initial_program is null.
TEST_F(QuellanTest, TheConsoleIsSessionZeroWithoutAClientAndUnknownSessionsGiveNothing) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::map<std::string, std::string> want = {
      {"mysessionid", "0"},        {"0 session_state", "1"},        {"0 client_name", ""},
      {"0 application_name", ""},  {"0 initial_program", "(null)"}, {"0 working_directory", ""},
      {"0 client_ip_address", ""}, {"7 session_state", "-1"},       {"7 client_name", ""},
      {"7 application_name", ""},  {"7 initial_program", "(null)"}, {"7 working_directory", ""},
      {"7 client_ip_address", ""},
  };
  EXPECT_EQ(AskFromTheConsole({"0", "7"}), want);
}

// No server is started here. The session id still comes from the environment, but every question
// to the terminal server goes unanswered.
TEST_F(QuellanTest, WithoutATerminalServerOnlyTheSessionIdIsKnown) {
  std::map<std::string, std::string> got = AskFromTheConsole({"0"});
  EXPECT_EQ(got["mysessionid"], "0");
  EXPECT_EQ(got["0 session_state"], "-1");
  EXPECT_EQ(got["0 initial_program"], "(null)");
  EXPECT_EQ(got["0 client_ip_address"], "");
}

}  // namespace
}  // namespace kavu::platform

// A published session on a Windows XP (5.1) machine over the whole road: the real terminal
// server, whose Winlogon loads the suite's logon library, which logs the user on itself, starts
// the program and Lurra, waits for Lurra and cleans the session up.
#include <freerdp/error.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/registry/registry_sqlite.h"
#include "platform/sessions/session_output.h"
#include "platform/sessions/session_table.h"
#include "session/tests/session_road.h"

namespace kavu::session {
namespace {

using namespace std::chrono_literals;
using testing::ProgramPath;
using testing::WaitUntil;

constexpr char kClientsKey[] = "SOFTWARE\\Brennholt\\Kavu\\Clients";
constexpr char kSessionKey[] = "SOFTWARE\\Brennholt\\Kavu\\Sessions\\1";
constexpr char kClientName[] = "TESTWS";  // the test client's
constexpr uint32_t kColour = 0x3366CC;

class XpRoadTest : public SessionRoadTest {
 protected:
  XpRoadTest() { os_version_ = "5.1"; }

  void SetUp() override {
    SessionRoadTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(machine_->IsWindowsXp());
    UseLogonLibrary();
  }

  std::string ColourWindow() const {
    std::ostringstream c;
    c << ProgramPath("kavu-test-color-window").string() << " 100 100 200 150 " << std::hex
      << kColour;
    return c.str();
  }

  bool ClientRecorded() {
    platform::SqliteRegistry registry(*machine_);
    return platform::ReadRegString(registry, platform::Hive::kLocalMachine, kClientsKey,
                                   kClientName)
        .has_value();
  }
  std::optional<std::string> SessionUser() {
    platform::SqliteRegistry registry(*machine_);
    return platform::ReadRegString(registry, platform::Hive::kLocalMachine, kSessionKey, "user");
  }
  std::optional<platform::ConnectState> State(uint32_t id) {
    std::optional<platform::SessionInfo> s = platform::SessionTable(*machine_).Find(id);
    if (!s) return std::nullopt;
    return s->state;
  }
  static std::string EnvironmentValue(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
    std::string entry;
    while (std::getline(in, entry, '\0')) {
      if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
    }
    return "";
  }
};

// No working folder from the client: the default (SystemRoot) does not exist on this machine.
TEST_F(XpRoadTest, TheProgramRunsOnTheDefaultDesktopOutlivesADisconnectionAndIsCleanedUpAfter) {
  auto client = Connect(ColourWindow(), true);
  ASSERT_FALSE(HasFailure()) << "the session never became active";
  ASSERT_TRUE(client->WaitForPixel(150, 150, kColour, 30s)) << "the program is not on the client";
  std::vector<pid_t> app = Running("KAVU-TEST-COLOR-WINDOW.EXE");
  ASSERT_EQ(app.size(), 1u);
  EXPECT_EQ(EnvironmentValue(app[0], "DISPLAY"), SessionDisplay(1));
  EXPECT_TRUE(ClientRecorded());
  EXPECT_EQ(SessionUser(), kUser);
  EXPECT_EQ(State(1), platform::ConnectState::kActive);

  // The connection drops: the session waits, with its program and its records.
  client->Disconnect();
  ASSERT_TRUE(WaitUntil([&] { return State(1) == platform::ConnectState::kDisconnected; }, 20s))
      << "the session did not stay disconnected";
  EXPECT_EQ(kill(app[0], 0), 0);
  EXPECT_TRUE(ClientRecorded());
  EXPECT_EQ(SessionUser(), kUser);

  // The same device comes back and finds its session as it left it.
  client = Connect(ColourWindow(), true);
  ASSERT_FALSE(HasFailure()) << "the reconnection did not reach the session";
  EXPECT_TRUE(client->WaitForPixel(150, 150, kColour, 30s));
  EXPECT_EQ(Running("KAVU-TEST-COLOR-WINDOW.EXE"), app);
  EXPECT_TRUE(WaitUntil([&] { return !SessionExists(2); }, 30s)) << "the logon's own session stays";
  EXPECT_TRUE(ClientRecorded());

  // The program ends: Lurra logs the session off, and the library's clean-up removes the records.
  kill(app[0], SIGTERM);
  ASSERT_TRUE(client->WaitForEnd(40s));
  EXPECT_EQ(client->error_info(), static_cast<uint32_t>(ERRINFO_LOGOFF_BY_USER));
  EXPECT_TRUE(WaitUntil([&] { return !SessionExists(1); }, 20s));
  EXPECT_FALSE(ClientRecorded());
  EXPECT_EQ(SessionUser(), std::nullopt);
}

// No program at all: the library starts explorer.exe, which is the machine's shell here; Lurra,
// with no program to watch, ends at once and the library cleans the session up.
TEST_F(XpRoadTest, WithoutAProgramTheLibraryStartsTheShellAndEndsTheSessionWithLurra) {
  {
    platform::SqliteRegistry registry(*machine_);
    ASSERT_EQ(platform::WriteRegString(registry, platform::Hive::kLocalMachine,
                                       "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon",
                                       "Shell", ColourWindow()),
              platform::kErrorSuccess);
  }
  testing::RdpClientOptions o;
  o.host = machine_->address();
  o.user = kUser;
  o.password = kPassword;
  o.width = 800;
  o.height = 600;
  o.remote_fx = false;
  o.channels = {"SEAMLES"};
  testing::RdpTestClient client(o);
  std::string error;
  ASSERT_TRUE(client.Connect(20s, &error)) << error;
  // The shell writes "shown" into the session's output once its window is up.
  const std::filesystem::path output = platform::SessionOutputFile(*machine_, 1);
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::ifstream in(output);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("shown") != std::string::npos;
      },
      60s))
      << "the shell never started";
  ASSERT_TRUE(client.WaitForEnd(60s)) << "the session goes on without Lurra";
  EXPECT_EQ(client.error_info(), static_cast<uint32_t>(ERRINFO_LOGOFF_BY_USER));
  EXPECT_TRUE(WaitUntil([&] { return !SessionExists(1); }, 20s));
  EXPECT_FALSE(ClientRecorded());
  EXPECT_EQ(SessionUser(), std::nullopt);
}

}  // namespace
}  // namespace kavu::session

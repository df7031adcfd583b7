// The handler's settings, the environment of the programs it starts for the user and the
// session facts it asks for.
#include <gtest/gtest.h>

#include <set>

#include "platform/base/text.h"
#include "platform/sessions/session_table.h"
#include "session/handler_settings.h"
#include "session/run_as.h"
#include "session/session_facts.h"
#include "tests/support/fake_control_socket.h"
#include "tests/support/fake_registry.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_machine.h"

namespace kavu::session {
namespace {

using platform::Hive;

// Starts from an empty registry, then writes values under kLocalParamsKey and kIgnoreAppsKey and
// reads the settings back after each.
TEST(HandlerSettingsTest, DefaultsNeverWatchThePlatformsOwnPrograms) {
  testing::FakeRegistry registry;
  HandlerSettings settings = ReadHandlerSettings(registry);
  EXPECT_TRUE(settings.enhanced_detection);
  // Put into a set so each expected name is checked for presence, whatever the order or any extra
  // entries.
  std::set<std::string> never(settings.platform_apps.begin(), settings.platform_apps.end());
  for (const char* name : {"CSRSS.EXE", "WINLOGON.EXE", "USERINIT.EXE", "RDPCLIP.EXE", "LURRA.EXE",
                           "SSONSVR.EXE", "CTFMON.EXE", "XVFB.EXE", "OPENBOX.EXE",
                           "KAVU-WINLOGON.EXE", "DBUS-DAEMON.EXE", "AT-SPI-BUS-LAUNCHER.EXE"}) {
    EXPECT_TRUE(never.count(name)) << name;
  }
  // Nothing is ignored until a value is written under kIgnoreAppsKey.
  EXPECT_FALSE(IsIgnoredApp(registry, "APP.EXE"));

  struct Case {
    const char* enhanced;
    bool on;
  };
  // Only the exact text "0" turns enhanced detection off: an empty string and "00" both leave it
  // on, so the value is compared as text, not parsed as a number.
  for (const Case& c : {Case{"0", false}, Case{"1", true}, Case{"", true}, Case{"00", true}}) {
    platform::WriteRegString(registry, Hive::kLocalMachine, platform::kLocalParamsKey,
                             kEnhancedDetectionValue, c.enhanced);
    EXPECT_EQ(ReadHandlerSettings(registry).enhanced_detection, c.on) << c.enhanced;
  }
  // The list is split on ';', trimmed, upper-cased and emptied of blank entries: " xvfb.exe
  // ;;Tool.exe" gives XVFB.EXE and TOOL.EXE, and the written list replaces the defaults instead of
  // adding to them.
  platform::WriteRegString(registry, Hive::kLocalMachine, platform::kLocalParamsKey,
                           kPlatformAppsValue, " xvfb.exe ;;Tool.exe");
  EXPECT_EQ(ReadHandlerSettings(registry).platform_apps,
            (std::vector<std::string>{"XVFB.EXE", "TOOL.EXE"}));
  // Written lower case, looked up upper case.
  platform::WriteRegString(registry, Hive::kLocalMachine, kIgnoreAppsKey, "app.exe", "1");
  EXPECT_TRUE(IsIgnoredApp(registry, "APP.EXE")) << "value names compare without case";
}

// Identity entries come first in a fixed order, then the handler's remaining entries in their
// original order.
TEST(UserEnvironmentTest, TheUsersIdentityReplacesTheHandlersOnceEach) {
  const std::vector<std::string> own = {"HOME=/root",     "USER=root",          "PATH=/usr/bin",
                                        "LOGNAME=root",   "USERNAME=root",      "DISPLAY=:5",
                                        "KAVU_SESSION=3", "APPDATA=/root/data", "PATH=/evil",
                                        "homepath=/x",    "KAVU_ROOT=/m"};
  // HOME, USER, LOGNAME, USERNAME, APPDATA and the lower-case homepath of the handler are all
  // dropped; of the two PATH entries only the first survives, so PATH=/evil never reaches the
  // user; the machine name TS1 becomes DOMAINNAME.
  std::vector<std::string> env = UserEnvironment(own, "alice", "TS1", "/m/profiles/alice");
  const std::vector<std::string> want = {"HOME=/m/profiles/alice",
                                         "USER=alice",
                                         "LOGNAME=alice",
                                         "HOMEDRIVE=",
                                         "HOMEPATH=/m/profiles/alice",
                                         "APPDATA=/m/profiles/alice/Application Data",
                                         "USERNAME=alice",
                                         "DOMAINNAME=TS1",
                                         "PATH=/usr/bin",
                                         "DISPLAY=:5",
                                         "KAVU_SESSION=3",
                                         "KAVU_ROOT=/m"};
  // HOMEDRIVE is always empty, HOMEPATH repeats the profile folder and APPDATA is that folder plus
  // "/Application Data".
  EXPECT_EQ(env, want);
  // Without a profile folder: no APPDATA, the root as the home path.
  env = UserEnvironment({}, "bob", "", "");
  // Identity entries appear even when their value is empty, such as HOME= and DOMAINNAME=, and
  // nothing follows them because no handler entries were given.
  EXPECT_EQ(env, (std::vector<std::string>{"HOME=", "USER=bob", "LOGNAME=bob", "HOMEDRIVE=",
                                           "HOMEPATH=/", "USERNAME=bob", "DOMAINNAME="}));
}

using testing::FakeControlSocket;
using testing::ScopedEnvironment;

// Counts round trips to a fake control socket while the session table is rewritten, showing that
// WtsSessionFacts reuses an answer until the table changes.
TEST(WtsSessionFactsTest, AsksTheServerAgainOnlyOnceTheSessionTableChanged) {
  using platform::ConnectState;
  testing::TempMachine tm;
  platform::SessionTable table(tm.machine());
  platform::SessionInfo info;
  info.id = 1;
  info.user = "alice";
  info.state = ConnectState::kActive;
  info.connection = 1;
  ASSERT_TRUE(table.Put(info));
  FakeControlSocket server(tm.machine());
  ASSERT_TRUE(server.listening());
  // Set before either facts object is built; the bare one below is given no machine, yet its
  // queries still reach this server.
  ScopedEnvironment root("KAVU_ROOT", tm.root().string());
  ScopedEnvironment session("KAVU_SESSION", "1");
  WtsSessionFacts facts(&tm.machine());

  // An idle session: its handler's rounds ask once, then find the table as it was.
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(facts.QueryConnectState(), 0) << round;
    EXPECT_EQ(facts.QueryConnectionNumber(), 1u) << round;
  }
  // Five rounds of two queries each made one server call in all.
  EXPECT_EQ(server.queries(), 1);

  struct Step {
    const char* label;
    ConnectState state;
    uint32_t connection;
  };
  const Step steps[] = {{"the client goes", ConnectState::kDisconnected, 1},
                        {"it comes back", ConnectState::kActive, 2},
                        {"another client takes the session over", ConnectState::kActive, 3}};
  // Expected server calls so far, starting from the one above.
  int queries = 1;
  for (const Step& step : steps) {
    server.set_state(step.state);
    info.state = step.state;
    info.connection = step.connection;
    // Rewriting the table is what sends the next query to the server again.
    ASSERT_TRUE(table.Put(info)) << step.label;
    EXPECT_EQ(facts.QueryConnectState(), static_cast<int>(step.state)) << step.label;
    EXPECT_EQ(facts.QueryConnectionNumber(), step.connection) << step.label;
    EXPECT_EQ(facts.QueryConnectState(), static_cast<int>(step.state)) << step.label;
    // Three queries per step cost one server call, so after the three steps the count is 1 + 3 =
    // 4.
    EXPECT_EQ(server.queries(), ++queries) << step.label;
  }

  // Without the table nothing tells of a change: every query goes to the server.
  WtsSessionFacts bare;
  EXPECT_EQ(bare.QueryConnectState(), 0);
  EXPECT_EQ(bare.QueryConnectState(), 0);
  // Each of the two bare queries adds a call: 4 + 2 = 6.
  EXPECT_EQ(server.queries(), queries + 2);
}

}  // namespace
}  // namespace kavu::session

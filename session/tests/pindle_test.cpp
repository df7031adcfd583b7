// Pindle as a program of a session of a real terminal server, writing the session user's HKCU.
#include "session/pindle.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/registry/registry_sqlite.h"
#include "session/tests/session_road.h"

namespace kavu::session {
namespace {

using namespace std::chrono_literals;
using platform::Hive;
using testing::ProgramPath;

// Only an exact "/install" or "/uninstall" counts, in any mix of case: a trailing letter, a
// missing slash, a dash or an empty argument does not.
TEST(PindleSwitchTest, TakesTheServiceSwitchesInAnyCase) {
  struct Case {
    const char* argument;
    bool service_switch;
  };
  for (const Case& c : {Case{"/INSTALL", true}, Case{"/install", true}, Case{"/UnInstall", true},
                        Case{"/INSTALLX", false}, Case{"INSTALL", false}, Case{"", false},
                        Case{"-install", false}}) {
    EXPECT_EQ(IsServiceSwitch(c.argument), c.service_switch) << c.argument;
  }
}

class PindleRoadTest : public SessionRoadTest {
 protected:
  std::optional<std::string> Value(std::string_view name) {
    platform::SqliteRegistry hkcu(*machine_, kUser);
    return platform::ReadRegString(hkcu, Hive::kCurrentUser, kDesktopKey, name);
  }

  // With an empty argument, pindle is run with no argument at all; the result is its exit code,
  // with the run bounded at 20 seconds.
  int RunPindle(std::vector<std::string> env, const std::string& argument = "") {
    std::vector<std::string> argv = {ProgramPath("pindle").string()};
    if (!argument.empty()) argv.push_back(argument);
    return testing::RunProgram(argv, env, 20s).exit_code;
  }

  // An empty optional from Value means the value was never written.
  void ExpectNothingWritten(const char* label) {
    for (const char* name :
         {"ScreenSaveActive", "ScreenSaverIsSecure", "ScreenSaveTimeout", "SCRNSAVE.EXE"}) {
      EXPECT_FALSE(Value(name)) << label << ": " << name;
    }
  }
};

TEST_F(PindleRoadTest, SwitchesTheScreenSaverOffOnlyInAPublishedSession) {
  auto client = Connect(ProgramPath("lurra-test-app").string() + " Pindle", false);
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> in_session = SessionEnvironment(1);

  // The service switches, in any case, and the console do nothing.
  EXPECT_EQ(RunPindle(in_session, "/install"), 0);
  EXPECT_EQ(RunPindle(in_session, "/UNINSTALL"), 0);
  ExpectNothingWritten("switch");
  // The console is the root environment with an empty KAVU_SESSION, so pindle sees no session and
  // writes nothing, yet still exits with 0.
  EXPECT_EQ(RunPindle({machine_->RootEnvironmentEntry(), "KAVU_SESSION="}), 0);
  ExpectNothingWritten("console");

  // In the session, twice: the same four values.
  for (int run = 0; run < 2; ++run) {
    // The second run passes "/other", which is not a service switch, so it writes just as a run
    // with no argument does.
    EXPECT_EQ(RunPindle(in_session, run == 0 ? "" : "/other"), 0);
    EXPECT_EQ(Value("ScreenSaveActive"), "0") << run;
    EXPECT_EQ(Value("ScreenSaverIsSecure"), "0") << run;
    EXPECT_EQ(Value("ScreenSaveTimeout"), "0") << run;
    EXPECT_EQ(Value("SCRNSAVE.EXE"), "") << run;
  }
  platform::SqliteRegistry hkcu(*machine_, kUser);
  std::vector<std::string> names;
  ASSERT_EQ(hkcu.EnumValues(Hive::kCurrentUser, kDesktopKey, &names), platform::kErrorSuccess);
  // Exactly four values under the key: two runs overwrite the same names rather than adding more.
  EXPECT_EQ(names.size(), 4u);
}

}  // namespace
}  // namespace kavu::session

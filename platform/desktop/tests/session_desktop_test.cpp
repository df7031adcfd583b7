/*
 * Checks how SessionDesktopDisplay picks a display from the session named by KAVU_SESSION, a
 * session table in a temporary machine, and DISPLAY. Session 2 has both desktops recorded and
 * session 3 has none. Each case that cannot be resolved must give the environment's DISPLAY, or an
 * empty string once DISPLAY is unset.
 */
#include "platform/desktop/session_desktop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/sessions/session_table.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

TEST(SessionDesktopTest, ANameResolvesToTheDesktopOfTheCallersSession) {
  testing::TempMachine tm;
  SessionInfo s;
  s.id = 2;
  s.winlogon_display = ":70";
  s.default_display = ":71";
  ASSERT_TRUE(SessionTable(tm.machine()).Put(s));
  SessionInfo starting;
  starting.id = 3;
  ASSERT_TRUE(SessionTable(tm.machine()).Put(starting));

  const struct {
    const char* session;  // KAVU_SESSION, unset when null
    const char* name;
    const char* want;
  } cases[] = {
      {"2", "Default", ":71"},    {"2", "Winlogon", ":70"},
      {"2", "Other", ":9"},    // a desktop the session does not have: its own DISPLAY
      {"3", "Default", ":9"},  // desktops not yet recorded
      {"5", "Default", ":9"},  // no such session
      {"0", "Default", ":9"},  // the console
      {nullptr, "Default", ":9"}, {"x", "Default", ":9"},
  };
  // ":9" is the fallback value each unresolved case must return.
  testing::ScopedEnvironment display("DISPLAY", ":9");
  for (const auto& c : cases) {
    testing::ScopedEnvironment session("KAVU_SESSION", c.session);
    EXPECT_EQ(SessionDesktopDisplay(tm.machine(), c.name), c.want)
        << (c.session ? c.session : "(none)") << " " << c.name;
  }
  // Session 3 has no desktops and DISPLAY is unset, so nothing is left to return.
  testing::ScopedEnvironment session("KAVU_SESSION", "3");
  testing::ScopedEnvironment none("DISPLAY", nullptr);
  EXPECT_EQ(SessionDesktopDisplay(tm.machine(), "Default"), "");
}

}  // namespace
}  // namespace kavu::platform

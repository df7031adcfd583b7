#include "platform/desktop/session_desktop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/sessions/session_table.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

// Sets an environment entry for one case and puts back what was there.
class EnvEntry {
 public:
  EnvEntry(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvEntry() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
  EnvEntry display("DISPLAY", ":9");
  for (const auto& c : cases) {
    EnvEntry session("KAVU_SESSION", c.session);
    EXPECT_EQ(SessionDesktopDisplay(tm.machine(), c.name), c.want)
        << (c.session ? c.session : "(none)") << " " << c.name;
  }
  EnvEntry session("KAVU_SESSION", "3");
  EnvEntry none("DISPLAY", nullptr);
  EXPECT_EQ(SessionDesktopDisplay(tm.machine(), "Default"), "");
}

}  // namespace
}  // namespace kavu::platform

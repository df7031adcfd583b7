// The handler's settings and the environment of the programs it starts for the user.
#include <gtest/gtest.h>

#include <set>

#include "platform/base/text.h"
#include "session/handler_settings.h"
#include "session/run_as.h"
#include "tests/support/fake_registry.h"

namespace kavu::session {
namespace {

using platform::Hive;

TEST(HandlerSettingsTest, DefaultsNeverWatchThePlatformsOwnPrograms) {
  testing::FakeRegistry registry;
  HandlerSettings settings = ReadHandlerSettings(registry);
  EXPECT_TRUE(settings.enhanced_detection);
  std::set<std::string> never(settings.platform_apps.begin(), settings.platform_apps.end());
  for (const char* name : {"CSRSS.EXE", "WINLOGON.EXE", "USERINIT.EXE", "RDPCLIP.EXE", "LURRA.EXE",
                           "SSONSVR.EXE", "CTFMON.EXE", "XVFB.EXE", "OPENBOX.EXE",
                           "KAVU-WINLOGON.EXE", "DBUS-DAEMON.EXE", "AT-SPI-BUS-LAUNCHER.EXE"}) {
    EXPECT_TRUE(never.count(name)) << name;
  }
  EXPECT_FALSE(IsIgnoredApp(registry, "APP.EXE"));

  struct Case {
    const char* enhanced;
    bool on;
  };
  for (const Case& c : {Case{"0", false}, Case{"1", true}, Case{"", true}, Case{"00", true}}) {
    platform::WriteRegString(registry, Hive::kLocalMachine, platform::kLocalParamsKey,
                             kEnhancedDetectionValue, c.enhanced);
    EXPECT_EQ(ReadHandlerSettings(registry).enhanced_detection, c.on) << c.enhanced;
  }
  platform::WriteRegString(registry, Hive::kLocalMachine, platform::kLocalParamsKey,
                           kPlatformAppsValue, " xvfb.exe ;;Tool.exe");
  EXPECT_EQ(ReadHandlerSettings(registry).platform_apps,
            (std::vector<std::string>{"XVFB.EXE", "TOOL.EXE"}));
  platform::WriteRegString(registry, Hive::kLocalMachine, kIgnoreAppsKey, "app.exe", "1");
  EXPECT_TRUE(IsIgnoredApp(registry, "APP.EXE")) << "value names compare without case";
}

TEST(UserEnvironmentTest, TheUsersIdentityReplacesTheHandlersOnceEach) {
  const std::vector<std::string> own = {"HOME=/root",     "USER=root",          "PATH=/usr/bin",
                                        "LOGNAME=root",   "USERNAME=root",      "DISPLAY=:5",
                                        "KAVU_SESSION=3", "APPDATA=/root/data", "PATH=/evil",
                                        "homepath=/x",    "KAVU_ROOT=/m"};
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
  EXPECT_EQ(env, want);
  // Without a profile folder: no APPDATA, the root as the home path.
  env = UserEnvironment({}, "bob", "", "");
  EXPECT_EQ(env, (std::vector<std::string>{"HOME=", "USER=bob", "LOGNAME=bob", "HOMEDRIVE=",
                                           "HOMEPATH=/", "USERNAME=bob", "DOMAINNAME="}));
}

}  // namespace
}  // namespace kavu::session

/*
 * Checks LoadInteractiveSettings, which turns the interactive dialog's choices, the monitors and
 * the desktop into a launch: server and port, window bounds, credentials, notices and colour
 * depth. A table of cases varies one choice each from a common base. The tail checks that the
 * program line and the proxy count only when their own boxes are ticked.
 */
#include "client/launch/interactive_settings.h"

#include <gtest/gtest.h>

namespace kavu::client {
namespace {

TEST(InteractiveSettingsTest, TheBoxesMakeTheLaunch) {
  const WindowBounds small{0, 0, 1024, 768};
  struct Case {
    const char* name;
    InteractiveChoice choice;
    std::vector<WindowBounds> monitors;
    WindowBounds desktop;
    // expected
    std::string server, port;
    bool seamless;
    WindowBounds window;
    std::string domain;
    std::vector<std::string> notices;
    int depth;
  };
  // Each case starts from ts1, alice, pw and domain TS and changes only what its lambda sets.
  auto choice = [](auto change) {
    InteractiveChoice c;
    c.computer = "ts1";
    c.user = "alice";
    c.password = "pw";
    c.domain = "TS";
    change(c);
    return c;
  };
  // Fixed windows are centred on the desktop: size index 1 gives 800x600 at ((1024-800)/2,
  // (768-600)/2) = (112, 84). The default size gives 640x480 at (192, 144), and a ":3390" after
  // the name becomes the port.
  const std::vector<Case> cases = {
      {"fixed 800x600 centred",
       choice([](auto& c) { c.size_index = 1; }),
       {small},
       small,
       "ts1",
       "3389",
       false,
       {112, 84, 800, 600},
       "TS",
       {},
       0},
      {"an empty domain is this computer's name",
       choice([](auto& c) { c.domain = ""; }),
       {small},
       small,
       "ts1",
       "3389",
       false,
       {192, 144, 640, 480},
       "WS1",
       {},
       0},
      {"a port after the name",
       choice([](auto& c) { c.computer = "ts1:3390"; }),
       {small},
       small,
       "ts1",
       "3390",
       false,
       {192, 144, 640, 480},
       "TS",
       {},
       0},
      {"custom size bounded",
       choice([](auto& c) {
         c.custom_size = true;
         // A width of 50 is raised to 100 while the height 300 stays, centred at ((1024-100)/2,
         // (768-300)/2) = (462, 234).
         c.width = 50;
         c.height = 300;
       }),
       {small},
       small,
       "ts1",
       "3389",
       false,
       {462, 234, 100, 300},
       "TS",
       {},
       0},
      {"seamless covers the desktop less the taskbar",
       choice([](auto& c) {
         c.seamless = true;
         // Depth index 2 gives a colour depth of 16, and seamless takes the desktop less 32 pixels
         // of height.
         c.depth_index = 2;
       }),
       {small},
       small,
       "ts1",
       "3389",
       true,
       {0, 0, 1024, 736},
       "TS",
       {},
       16},
      {"seamless on a big first monitor becomes a window",
       choice([](auto& c) { c.seamless = true; }),
       {{0, 0, 1920, 1200}},
       {0, 0, 1920, 1200},
       "ts1",
       "3389",
       false,
       {0, 0, 1280, 1024},
       "TS",
       {"bigscreen"},
       0},
      {"seamless on two small monitors keeps to the first",
       choice([](auto& c) { c.seamless = true; }),
       {small, {1024, 0, 1024, 768}},
       {0, 0, 2048, 768},
       "ts1",
       "3389",
       true,
       {0, 0, 2048, 736},
       "TS",
       {"singlemonitor"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "WS1" is the computer's own name, which becomes the domain when none is typed. A first
    // monitor of 1920x1200 turns seamless into a 1280x1024 window with the "bigscreen" notice. Two
    // small monitors keep seamless over both, 2048x736, with the "singlemonitor" notice.
    InteractiveLaunch l = LoadInteractiveSettings(c.choice, c.monitors, c.desktop, "WS1");
    EXPECT_EQ(l.settings.server_name, c.server);
    EXPECT_EQ(l.settings.rdp_port, c.port);
    EXPECT_EQ(l.settings.seamless, c.seamless);
    EXPECT_EQ(l.settings.window, c.window);
    EXPECT_EQ(l.credentials, (SessionCredentials{"alice", c.domain, "pw"}));
    EXPECT_EQ(l.notices, c.notices);
    EXPECT_EQ(l.color_depth, c.depth);
  }

  InteractiveChoice run = choice([](auto& c) {
    c.command_line = "xterm";
    c.working_directory = "/tmp";
  });
  // A command line with run_program unset gives no program line, and a proxy with use_proxy unset
  // counts as no proxy.
  EXPECT_EQ(LoadInteractiveSettings(run, {small}, small, "WS1").settings.program_line, "");
  run.run_program = true;
  EXPECT_EQ(LoadInteractiveSettings(run, {small}, small, "WS1").settings.program_line, "xterm");
  run.proxy = {"proxy", "8080", "", ""};
  EXPECT_FALSE(LoadInteractiveSettings(run, {small}, small, "WS1").proxy.set());
  run.use_proxy = true;
  EXPECT_TRUE(LoadInteractiveSettings(run, {small}, small, "WS1").proxy.set());
}

}  // namespace
}  // namespace kavu::client

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace kavu::session {

// LocalParams value: "0" turns the watch of every program of the session off.
inline constexpr std::string_view kEnhancedDetectionValue = "Enhanced Seamless APP Detection";
// LocalParams value: the programs that never keep a session alive, names joined by ";".
inline constexpr std::string_view kPlatformAppsValue = "SeamlessPlatformApps";
// LocalParams subkey: a value named after a program, reading "1", adds it to those.
inline constexpr std::string_view kIgnoreAppsKey =
    "SOFTWARE\\Brennholt\\Kavu\\LocalParams\\SeamlessIgnoreApps";

// The programs a session runs without its user having started them: the handler's own company
// of session programs, this system's X server, window manager and logon host, and the message
// bus and accessibility helpers that an X11 program may start.
inline constexpr std::string_view kDefaultPlatformApps =
    "CSRSS.EXE;WINLOGON.EXE;USERINIT.EXE;RDPCLIP.EXE;LURRA.EXE;SSONSVR.EXE;CTFMON.EXE;"
    "XVFB.EXE;OPENBOX.EXE;KAVU-WINLOGON.EXE;DBUS-DAEMON.EXE;DBUS-LAUNCH.EXE;"
    "AT-SPI-BUS-LAUNCHER.EXE;AT-SPI2-REGISTRYD.EXE;DCONF-SERVICE.EXE";

struct HandlerSettings {
  bool enhanced_detection = true;
  std::vector<std::string> platform_apps;  // upper case
};

// Read once at start; the defaults for what is missing.
HandlerSettings ReadHandlerSettings(platform::Registry& registry);

// True when SeamlessIgnoreApps holds a value named `name` that reads "1".
bool IsIgnoredApp(platform::Registry& registry, std::string_view name);

}  // namespace kavu::session

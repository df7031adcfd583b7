/*
 * Turns launch settings into the RDP control's settings. ReadPluginDlls supplies the plug-in list,
 * SessionWindowBounds gives the window's outer bounds, and ControlSettings fills the control's
 * fields. ResolveControlServer may then replace the server name with its resolved address, keeping
 * the name for the certificate check. NeedsTunnel decides whether a tunnel stands in front of the
 * control.
 */
#include "client/launch/control_setup.h"

#include <cstdlib>
#include <optional>
#include <vector>

namespace kavu::client {

namespace {

// Room the fixed window's frame takes around the remote desktop, and its status bar.
constexpr int kFrameWidth = 8, kFrameHeight = 16;
constexpr int kExtraWidth = 8, kExtraHeight = 42;
constexpr int kTaskbarHeight = 32;

}  // namespace

std::string ReadPluginDlls(platform::Registry& registry) {
  std::vector<std::string> names;
  // Any enumeration failure, a missing key included, gives an empty list rather than an error.
  if (registry.EnumValues(platform::Hive::kLocalMachine, kPluginsKey, &names) !=
      platform::kErrorSuccess)
    return "";
  std::string joined;
  for (const std::string& name : names) {
    // Empty value names are skipped, so the joined list never holds ",," or a leading comma.
    if (name.empty()) continue;
    if (!joined.empty()) joined += ",";
    joined += name;
  }
  return joined;
}

WindowBounds SessionWindowBounds(const LaunchSettings& s, const WindowBounds& desktop) {
  if (s.seamless) {
    // The taskbar's 32 pixels come off once, with or without the monitor-0 restriction.
    const bool one_monitor = s.single_monitor_width != -1;
    // Example: a 1920x1080 desktop with no monitor restriction gives {0, 1080, 1920, 1048}.
    return {0, desktop.height, one_monitor ? s.single_monitor_width : desktop.width,
            (one_monitor ? s.single_monitor_height : desktop.height) - kTaskbarHeight};
  }
  // Example: a fixed 800x600 window at (10, 20) gives {10, 20, 816, 658}.
  return {s.fixed.left, s.fixed.top, s.fixed.width + kFrameWidth + kExtraWidth,
          s.fixed.height + kFrameHeight + kExtraHeight};
}

platform::RdpSettings ControlSettings(const LaunchSettings& s, const SessionCredentials& c,
                                      const std::string& plugin_dlls, const WindowBounds& desktop,
                                      const std::filesystem::path& certificate_store) {
  platform::RdpSettings r;
  r.certificate_store = certificate_store;
  r.server = s.server_name;
  // Credentials reach the control only when all three are present; otherwise it is given none.
  if (!c.user.empty() && !c.domain.empty() && !c.password.empty()) {
    r.user_name = c.user;
    r.domain = c.domain;
    r.clear_text_password = c.password;
  }
  r.start_program = s.program_line;
  r.work_dir = s.working_directory;
  r.redirect_drives = s.redirect_drives;
  r.redirect_printers = s.redirect_printers;
  r.redirect_ports = s.redirect_ports;
  if (s.seamless) {
    const WindowBounds window = SessionWindowBounds(s, desktop);
    r.full_screen = false;
    r.virtual_channels = {std::string(kSeamlessChannel)};
    r.desktop_width = window.width;
    r.desktop_height = window.height;
  } else {
    r.desktop_width = s.fixed.width;
    r.desktop_height = s.fixed.height;
    r.smart_sizing = true;
  }
  // Only a port other than "3389" is converted and set; the default text leaves the control's
  // field as it is.
  if (s.rdp_port != "3389") r.rdp_port = std::atoi(s.rdp_port.c_str());
  r.plugin_dlls = plugin_dlls;
  r.enable_auto_reconnect = false;  // the window reconnects itself
  return r;
}

void ResolveControlServer(const platform::Resolver& resolver, platform::RdpSettings* control) {
  std::optional<std::string> address = resolver.Resolve(control->server);
  // An unresolved name, or one that resolves to itself, leaves both fields untouched, so no
  // certificate name is set.
  if (!address || *address == control->server) return;
  control->certificate_name = control->server;
  control->server = *address;
}

bool NeedsTunnel(const LaunchSettings& settings, const HttpProxy& proxy) {
  return settings.use_tls || proxy.set();
}

}  // namespace kavu::client

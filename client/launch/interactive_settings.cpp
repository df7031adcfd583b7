/*
 * Builds, from the interactive configuration window's choices, the same launch settings a launch
 * file yields. It then runs them through FitToDesktop, so an oversized seamless request becomes a
 * fixed window or a monitor-0 restriction, with the matching notice.
 */
#include "client/launch/interactive_settings.h"

#include <algorithm>
#include <array>

namespace kavu::client {

InteractiveLaunch LoadInteractiveSettings(const InteractiveChoice& c,
                                          const std::vector<WindowBounds>& monitors,
                                          const WindowBounds& desktop,
                                          const std::string& machine_name,
                                          const SeamlessLimits& limits) {
  InteractiveLaunch out;
  LaunchSettings& s = out.settings;
  s.redirect_drives = c.drives;
  s.redirect_printers = c.printers;
  s.redirect_ports = c.ports;
  static constexpr std::array<int, 4> kDepths = {8, 15, 16, 24};
  // An index outside 0..3 leaves the colour depth at 0.
  if (c.depth_index >= 0 && c.depth_index < 4) out.color_depth = kDepths[c.depth_index];
  ServerText server = SplitServerText(c.computer);
  s.server_name = server.host;
  // Without a valid port in the computer text, the settings' default RDP port stays.
  if (!server.port.empty()) s.rdp_port = server.port;
  s.use_tls = c.use_tls;
  s.relay_address = c.relay_address;
  s.relay_port = c.relay_port;
  if (c.run_program) {
    s.program_line = c.command_line;
    s.working_directory = c.working_directory;
  }
  s.seamless = c.seamless;
  if (c.use_proxy) out.proxy = c.proxy;
  out.console = c.console;
  // Typed credentials are the user's own: they go to the server named.
  out.credentials = {c.user, c.domain.empty() ? machine_name : c.domain, c.password};

  WindowBounds fixed;
  if (!s.seamless) {
    static constexpr std::array<std::pair<int, int>, 4> kSizes = {
        {{640, 480}, {800, 600}, {1024, 768}, {1280, 1024}}};
    // Custom sizes are clamped to 100..65535 per side, and a list index to the four entries, so a
    // size index of 7 gives 1280x1024.
    auto [w, h] = c.custom_size
                      ? std::pair{std::clamp(c.width, 100, 65535), std::clamp(c.height, 100, 65535)}
                      : kSizes[std::clamp(c.size_index, 0, 3)];
    // The window is centred on the desktop: 800x600 on a 1920x1080 desktop at the origin gives
    // left 560 and top 240.
    fixed = {desktop.left + (desktop.width - w) / 2, desktop.top + (desktop.height - h) / 2, w, h};
  }
  const DesktopFit fit = FitToDesktop({s.seamless, fixed}, desktop,
                                      monitors.empty() ? desktop : monitors.front(), limits);
  s.seamless = fit.window.seamless;
  if (!s.seamless) s.fixed = fit.window.fixed;
  s.window = fit.bounds;
  if (fit.notice == kSingleMonitorQuestion) {
    s.single_monitor_width = fit.single_monitor_width;
    s.single_monitor_height = fit.single_monitor_height;
  }
  if (!fit.notice.empty()) out.notices.emplace_back(fit.notice);
  return out;
}

}  // namespace kavu::client

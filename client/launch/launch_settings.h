#pragma once

#include <string>

namespace kavu::client {

struct WindowBounds {
  int left = 0, top = 0, width = 0, height = 0;
  bool operator==(const WindowBounds&) const = default;
};

// The connection settings of one launch, filled from a launch file and read by the session
// window and the tunnel.
struct LaunchSettings {
  std::string server_name;
  bool use_tls = false;
  std::string program_line;
  std::string working_directory;
  bool seamless = false;
  WindowBounds fixed;
  std::string rdp_port = "3389";
  int tls_port = -1;
  std::string relay_address;
  std::string relay_port;
  bool redirect_drives = false;
  bool redirect_printers = false;
  bool redirect_ports = false;
  std::string launch_user, launch_domain, launch_password;
  bool ignore_global_registry = false;
  std::string pending_error;
  bool end_launch = false;
  int single_monitor_width = -1, single_monitor_height = -1;
  // The bounds the window takes when it is created.
  WindowBounds window;
  // The server came from the farm (BEST4) or stands in the farm's server list: only then may it
  // have the cached farm password.
  bool farm_server = false;
};

}  // namespace kavu::client

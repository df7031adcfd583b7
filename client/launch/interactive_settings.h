#pragma once

#include <string>
#include <vector>

#include "client/launch/launch_file.h"
#include "client/launch/launch_settings.h"
#include "client/tunnel/tunnel_settings.h"

namespace kavu::client {

// What the configuration window's boxes hold for "&Connect".
struct InteractiveChoice {
  std::string computer, user, password, domain;
  bool console = false;
  bool run_program = false;
  std::string command_line, working_directory;
  bool seamless = false;
  bool custom_size = false;
  int size_index = 0;         // "Fixed Size Window"
  int width = 0, height = 0;  // "Custom Size Window"
  int depth_index = -1;
  bool use_tls = false;
  std::string relay_address, relay_port;
  bool use_proxy = false;
  HttpProxy proxy;
  bool drives = false, printers = false, ports = false;
};

struct InteractiveLaunch {
  LaunchSettings settings;
  SessionCredentials credentials;
  int color_depth = 0;  // 0: the control's default
  bool console = false;
  HttpProxy proxy;
  std::vector<std::string> notices;  // "bigscreen" or "singlemonitor"
};

// The launch settings of an interactive connection, as a launch file would give them. An empty
// Domain box takes this computer's name.
InteractiveLaunch LoadInteractiveSettings(const InteractiveChoice& choice,
                                          const std::vector<WindowBounds>& monitors,
                                          const WindowBounds& desktop,
                                          const std::string& machine_name,
                                          const SeamlessLimits& limits = {});

}  // namespace kavu::client

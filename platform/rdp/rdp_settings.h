#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kavu::platform {

// What the control is told before Connect, named after the control's members.
struct RdpSettings {
  std::string server;
  int rdp_port = 3389;
  std::string user_name;
  std::string domain;
  std::string clear_text_password;
  std::string start_program;
  std::string work_dir;
  int desktop_width = 1024;
  int desktop_height = 768;
  int color_depth = 32;
  bool full_screen = false;
  bool redirect_drives = false;
  bool redirect_printers = false;
  bool redirect_ports = false;
  bool connect_to_server_console = false;
  bool smart_sizing = false;
  bool enable_auto_reconnect = false;
  // Comma-separated plug-in names; each is loaded by its bare name from FreeRDP's own addin
  // folder, never from a path.
  std::string plugin_dlls;
  std::vector<std::string> virtual_channels;
  std::string client_name;

  // The name the server's certificate is checked against and kept under; empty: `server`.
  // Through the local tunnel the control dials 127.0.0.1, and this names the real target.
  std::string certificate_name;
  // Where the certificates of known targets are kept; empty keeps none and asks about none.
  std::filesystem::path certificate_store;
  // The connection runs through the local tunnel to a relay endpoint.
  bool through_tunnel = false;
};

// Plug-in names from a PluginDlls text: a trailing ".dll" dropped, names that could reach
// outside the addin folder (a path, a dot-dot, odd characters) left out.
std::vector<std::string> PluginNames(const std::string& plugin_dlls);

}  // namespace kavu::platform

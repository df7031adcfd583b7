#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "client/launch/launch_file.h"
#include "client/tunnel/tunnel_settings.h"
#include "platform/net/resolver.h"
#include "platform/rdp/rdp_settings.h"
#include "platform/registry/registry.h"

namespace kavu::client {

inline constexpr std::string_view kPluginsKey = "SOFTWARE\\Brennholt\\Kavu\\Client\\Plugins";
inline constexpr std::string_view kSeamlessChannel = "SEAMLES";

// The names of the HKLM plug-in values joined with ","; empty when the key is missing.
std::string ReadPluginDlls(platform::Registry& registry);

// Where the session window stands when it is shown (its outer bounds): a seamless window below
// the visible desktop until its first region moves it up, a fixed one at its bounds with room
// for its border, caption and status bar.
WindowBounds SessionWindowBounds(const LaunchSettings& settings, const WindowBounds& desktop);

// The control's settings for a launch; the servers' certificates are kept in the user's
// `certificate_store`. The tunnel, when one is needed, points the control at itself afterwards
// (StartRelayTunnel).
platform::RdpSettings ControlSettings(const LaunchSettings& settings,
                                      const SessionCredentials& credentials,
                                      const std::string& plugin_dlls, const WindowBounds& desktop,
                                      const std::filesystem::path& certificate_store);

// A direct connection dials the address the machine's resolver gives for the server (the system
// resolver under the control knows no emulated farm's names); the certificate is still checked
// and kept under the server's name. A name that does not resolve is left to the control.
void ResolveServer(const platform::Resolver& resolver, platform::RdpSettings* settings);

// TLS, or an HTTP proxy (whose road is always TLS to the server's relay service).
bool NeedsTunnel(const LaunchSettings& settings, const HttpProxy& proxy);

}  // namespace kavu::client

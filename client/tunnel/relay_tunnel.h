#pragma once

#include <chrono>

#include "client/tunnel/tcp_rdp_daemon.h"
#include "platform/rdp/rdp_settings.h"

namespace kavu::client {

inline constexpr std::string_view kTunnelDidNotStartMessage =
    "The secure tunnel to the server could not be started on this computer";

// Starts the listener and points the control at it: the control dials the listener, and the
// server's certificate is checked against the real target. False (the launch ending with a
// message) when the listener has no port within `limit`.
bool StartRelayTunnel(TTCPRDPDaemon& daemon, TunnelShared& shared, platform::RdpSettings* control,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kavu::client

/*
 * Starts the daemon and waits up to limit for its port. A port above zero points control at the
 * listener and keeps the original server as the certificate name; otherwise shared fails.
 */
#include "client/tunnel/relay_tunnel.h"

namespace kavu::client {

bool StartRelayTunnel(TTCPRDPDaemon& daemon, TunnelShared& shared, platform::RdpSettings* control,
                      std::chrono::milliseconds limit) {
  const std::string target = control->server;
  daemon.Start();
  int port = daemon.WaitForPort(limit);
  if (port <= 0) {
    shared.Fail(std::string(kTunnelDidNotStartMessage));
    return false;
  }
  control->server = daemon.address();
  control->rdp_port = port;
  control->certificate_name = target;
  control->through_tunnel = true;
  return true;
}

}  // namespace kavu::client

#pragma once

#include <chrono>
#include <string>

#include "client/tunnel/tunnel_settings.h"

namespace kavu::client {

// The CONNECT request for `host` and `port` (an IPv6 host in brackets), with Basic
// authentication when the proxy has a user.
std::string BuildConnectRequest(const HttpProxy& proxy, const std::string& host, int port);

// Sends the request on `fd` (connected to the proxy) and reads the answer up to its empty line,
// a byte at a time so that nothing of the tunnelled stream is read ahead. True when the status
// line is a 2xx; `error` says why not. Lines and their number are bounded.
bool OpenProxyTunnel(int fd, const HttpProxy& proxy, const std::string& host, int port,
                     const TunnelSettings& settings, std::string* error);

}  // namespace kavu::client

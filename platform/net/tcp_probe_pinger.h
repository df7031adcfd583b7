#pragma once

#include <cstdint>

#include "platform/net/pinger.h"
#include "platform/net/tcp_connector.h"

namespace kavu::platform {

// The farm port that stands in for ICMP where it cannot be sent.
inline constexpr uint16_t kFarmProbePort = 30000;

// Counts a host as answering when a TCP connection to `port` is accepted within the time-out;
// a refused port counts as no reply, since every loopback address would answer a refusal.
class TcpProbePinger final : public Pinger {
 public:
  explicit TcpProbePinger(TcpConnector& connector, uint16_t port = kFarmProbePort)
      : connector_(connector), port_(port) {}
  PingResult Ping(const std::string& host, std::chrono::milliseconds timeout) override;

 private:
  TcpConnector& connector_;
  uint16_t port_;
};

}  // namespace kavu::platform

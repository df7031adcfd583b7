#pragma once

#include <atomic>

#include "platform/net/pinger.h"
#include "platform/net/resolver.h"

namespace kavu::platform {

// ICMP echo over IPv4: a raw socket where the process may open one, else the unprivileged
// ICMP datagram socket (net.ipv4.ping_group_range). kCannotSend when neither is allowed.
class IcmpPinger final : public Pinger {
 public:
  explicit IcmpPinger(const Resolver& resolver) : resolver_(resolver) {}
  PingResult Ping(const std::string& host, std::chrono::milliseconds timeout) override;

  // Whether either kind of ICMP socket can be opened by this process.
  static bool CanSend();

 private:
  const Resolver& resolver_;
  std::atomic<uint16_t> sequence_{0};
};

}  // namespace kavu::platform

#pragma once

#include <memory>
#include <string>

#include "platform/net/pinger.h"
#include "platform/net/resolver.h"

namespace kavu::platform {

// Pings with `first`; only where `first` cannot send at all does it ask `second`.
class FallbackPinger final : public Pinger {
 public:
  FallbackPinger(Pinger& first, Pinger& second) : first_(first), second_(second) {}
  PingResult Ping(const std::string& host, std::chrono::milliseconds timeout) override;

 private:
  Pinger& first_;
  Pinger& second_;
};

// The pinger for programs: ICMP echo, falling back to a TCP probe of the farm port (made from
// `local_address` when given, like TcpConnect). The resolver must outlive the result.
std::unique_ptr<Pinger> MakeSystemPinger(const Resolver& resolver,
                                         const std::string& local_address = "");

}  // namespace kavu::platform

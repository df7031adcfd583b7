#pragma once

#include <chrono>
#include <string>

namespace kavu::platform {

enum class PingStatus {
  kReply,       // the host answered
  kNoReply,     // nothing came back in time, or the name is unknown
  kCannotSend,  // this process may not send the probe (no ICMP socket allowed here)
};

struct PingResult {
  PingStatus status = PingStatus::kNoReply;
  std::chrono::microseconds round_trip{0};
  bool ok() const { return status == PingStatus::kReply; }
};

// Asks whether a host answers (ICMP echo or its stand-in).
class Pinger {
 public:
  virtual ~Pinger() = default;
  // `host` is a name or a numeric address.
  virtual PingResult Ping(const std::string& host, std::chrono::milliseconds timeout) = 0;
};

}  // namespace kavu::platform

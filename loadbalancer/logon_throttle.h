#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "platform/base/clock.h"

namespace kavu::loadbalancer {

// Failed farm logons per sender address: after `max_failures` failures within `window`, the
// address is refused without a check for `block`. Checks still running count against the
// limit, so that a sender cannot get more guesses by sending them at once.
class LogonThrottle {
 public:
  explicit LogonThrottle(platform::Clock& clock, int max_failures = 5,
                         platform::Clock::Duration window = std::chrono::minutes(5),
                         platform::Clock::Duration block = std::chrono::minutes(5));

  // Takes a place for one check; false when the address is refused. Every true is followed
  // by one End.
  bool Begin(const std::string& address);
  void End(const std::string& address, bool failed);

 private:
  struct Sender {
    std::deque<platform::Clock::TimePoint> failures;
    platform::Clock::TimePoint blocked_until{};
    int running = 0;
  };
  void Forget(Sender& sender, platform::Clock::TimePoint now);
  void Prune(platform::Clock::TimePoint now);

  platform::Clock& clock_;
  int max_failures_;
  platform::Clock::Duration window_;
  platform::Clock::Duration block_;
  std::mutex mutex_;
  std::map<std::string, Sender> senders_;
};

}  // namespace kavu::loadbalancer

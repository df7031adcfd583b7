#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "platform/base/clock.h"

namespace kavu::loadbalancer {

// Limits on farm logon checks. Failures are counted per sender address and per account (from any
// address): after `max_failures` failures within `window`, the address or the account is refused
// without a check for `block`. Checks still running count against both limits, so that guesses
// sent at once get no more checks. At most `max_running` checks run at once over all senders.
class LogonThrottle {
 public:
  enum class Verdict { kAllowed, kAddressBlocked, kAccountBlocked, kBusy };

  explicit LogonThrottle(platform::Clock& clock, int max_failures = 5,
                         platform::Clock::Duration window = std::chrono::minutes(5),
                         platform::Clock::Duration block = std::chrono::minutes(5),
                         int max_running = DefaultMaxRunning());

  // Takes a place for one check of `account` (compared without case); every kAllowed is followed
  // by one End with the same arguments.
  Verdict Begin(const std::string& address, const std::string& account);
  void End(const std::string& address, const std::string& account, bool failed);

  // Half the processors, at least one: the key derivation of a check takes a processor.
  static int DefaultMaxRunning();
  int max_running() const { return max_running_; }

 private:
  struct Tally {
    std::deque<platform::Clock::TimePoint> failures;
    platform::Clock::TimePoint blocked_until{};
    int running = 0;
  };
  using Tallies = std::map<std::string, Tally>;

  bool Refuses(Tallies& tallies, const std::string& key, platform::Clock::TimePoint now);
  void Record(Tallies& tallies, const std::string& key, bool failed,
              platform::Clock::TimePoint now);
  void Forget(Tally& tally, platform::Clock::TimePoint now);
  void Prune(Tallies& tallies, platform::Clock::TimePoint now);

  platform::Clock& clock_;
  int max_failures_;
  platform::Clock::Duration window_;
  platform::Clock::Duration block_;
  int max_running_;
  std::mutex mutex_;
  int running_ = 0;
  Tallies addresses_;
  Tallies accounts_;
};

}  // namespace kavu::loadbalancer

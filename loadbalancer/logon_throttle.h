#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/clock.h"

namespace kavu::loadbalancer {

struct LogonThrottleRule {
  int max_failures = 5;
  platform::Clock::Duration window = std::chrono::minutes(5);
  // An address with `max_failures` failures in the window is refused for this long.
  platform::Clock::Duration block = std::chrono::minutes(5);
  // An account with `max_failures` failures in the window gets one check per `spacing`.
  platform::Clock::Duration spacing = std::chrono::seconds(10);
  // Checks of such an account that wait for their turn, and how long each may wait: a client
  // gives up on its reply after 30 s.
  size_t max_queued = 2;
  platform::Clock::Duration longest_queue_wait = std::chrono::seconds(25);
  // How long a check waits for one of the `max_running` places before it is refused.
  platform::Clock::Duration busy_wait = std::chrono::seconds(10);
  int max_running = 0;  // 0: DefaultMaxRunning()
  // How often a waiting check looks again.
  platform::Clock::Duration poll = std::chrono::milliseconds(20);
};

// Limits on farm logon checks. Failures count per sender address and per account (from any
// address, without case); checks still running count as failures until they end.
// - An address over `max_failures` is refused without a check for `block`.
// - An account over it is not refused: its checks queue and start `spacing` apart, so that a
//   guesser gets few checks and the account's user still gets one. The turn goes to the check
//   whose address has asked least within the window, the latest among equals: a flood's
//   addresses ask again and again, the user once. A full queue refuses the check that would
//   go last, and a check that waits out `longest_queue_wait` is refused.
// - At most `max_running` checks run at once; a free place goes to the waiting check that is
//   first in the same order, and one that has waited `busy_wait` takes any free place. Only
//   then, with none free, is it refused as busy.
// Refusals are never failures.
class LogonThrottle {
 public:
  enum class Verdict {
    kAllowed,  // the check runs now; End follows
    kWaiting,  // Poll again by the time given
    kAddressBlocked,
    kAccountQueueFull,
    kAccountOutwaited,
    kBusy,
  };
  struct Ticket {
    uint64_t id = 0;
  };

  explicit LogonThrottle(platform::Clock& clock, LogonThrottleRule rule = {});

  // Takes a place for one check of `account` from `address`. kAllowed and kWaiting hold the
  // place: Poll (or Wait) until kAllowed, then End; any other verdict gives the place up.
  Verdict Begin(const std::string& address, const std::string& account, Ticket* ticket);
  Verdict Poll(const Ticket& ticket, platform::Clock::TimePoint* until);
  // Polls, sleeping on the clock, until the verdict is no longer kWaiting.
  Verdict Wait(const Ticket& ticket);
  void End(const Ticket& ticket, bool failed);

  // Half the processors, at least one: the key derivation of a check takes a processor.
  static int DefaultMaxRunning();
  const LogonThrottleRule& rule() const { return rule_; }
  // Checks holding a place that are not running.
  size_t waiting() const;

 private:
  using TimePoint = platform::Clock::TimePoint;
  enum class Stage { kQueued, kReady, kRunning, kGone };
  struct Place {
    std::string address, account;
    uint64_t order = 0;
    Stage stage = Stage::kQueued;
    TimePoint since{};
    Verdict gone = Verdict::kBusy;
  };
  struct AddressTally {
    std::deque<TimePoint> failures, asked;
    TimePoint blocked_until{};
    int outstanding = 0;
  };
  struct AccountTally {
    std::deque<TimePoint> failures;
    int passed = 0;  // past the queue: waiting for a place or running
    TimePoint last_start{};
    std::vector<uint64_t> queue;
  };

  void Forget(std::deque<TimePoint>& times, TimePoint now) const;
  bool Over(AccountTally& account, TimePoint now) const;
  // How often the place's address asked within the window.
  size_t Rank(const Place& p, TimePoint now) const;
  // True when `a` gets the account's turn before `b`.
  bool Before(const Place& a, const Place& b, TimePoint now) const;
  // The queued check whose turn comes first, or last.
  uint64_t InQueue(const AccountTally& account, TimePoint now, bool last) const;
  bool FirstReady(uint64_t id, TimePoint now) const;
  void Pass(uint64_t id, Place& p, AccountTally& account, TimePoint now);
  void Drop(uint64_t id, Place& p, Verdict why);
  Verdict Advance(uint64_t id, Place& p, TimePoint now, TimePoint* until);
  void Prune(TimePoint now);

  platform::Clock& clock_;
  LogonThrottleRule rule_;
  mutable std::mutex mutex_;
  uint64_t next_id_ = 1;
  int running_ = 0;
  std::map<uint64_t, Place> places_;
  std::set<uint64_t> ready_;
  std::map<std::string, AddressTally> addresses_;
  std::map<std::string, AccountTally> accounts_;
};

}  // namespace kavu::loadbalancer

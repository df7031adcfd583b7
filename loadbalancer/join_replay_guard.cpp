/*
 * Implements the freshness and replay check for signed join requests. A request passes only when
 * its time is close to this server's clock and its MAC has not been seen; each accepted MAC is
 * held until its time leaves the window.
 */
#include "loadbalancer/join_replay_guard.h"

#include <chrono>

namespace kavu::loadbalancer {

JoinReplayGuard::JoinReplayGuard(UnixNow now, int64_t window_seconds, size_t capacity)
    : now_(std::move(now)), window_(window_seconds), capacity_(capacity) {
  // Without a clock given, the current Unix time in whole seconds is used.
  if (!now_) {
    now_ = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

JoinReplayGuard::Verdict JoinReplayGuard::Admit(int64_t request_time, const std::string& mac) {
  int64_t now = now_();
  // Example: with now 1000 and window 30, times 970 to 1030 inclusive pass; this check runs before
  // the lock is taken.
  if (request_time < now - window_ || request_time > now + window_) return Verdict::kStale;
  std::lock_guard lock(mutex_);
  // Expired entries are dropped before the lookup and the capacity test, so a full table frees
  // places as soon as their times leave the window.
  std::erase_if(seen_, [&](const auto& entry) { return entry.second < now; });
  if (seen_.contains(mac)) return Verdict::kReplayed;
  if (seen_.size() >= capacity_) return Verdict::kFull;
  // The entry lasts until the last clock second at which the same request time would still fall
  // inside the window.
  seen_.emplace(mac, request_time + window_);
  return Verdict::kAccepted;
}

}  // namespace kavu::loadbalancer

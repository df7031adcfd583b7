#include "loadbalancer/logon_throttle.h"

namespace kavu::loadbalancer {

namespace {
// Past this many addresses the table drops those with nothing recent.
constexpr size_t kPruneAbove = 4096;
}  // namespace

LogonThrottle::LogonThrottle(platform::Clock& clock, int max_failures,
                             platform::Clock::Duration window, platform::Clock::Duration block)
    : clock_(clock), max_failures_(max_failures), window_(window), block_(block) {}

// Drops the failures that have left the window.
void LogonThrottle::Forget(Sender& sender, platform::Clock::TimePoint now) {
  while (!sender.failures.empty() && now - sender.failures.front() >= window_) {
    sender.failures.pop_front();
  }
}

bool LogonThrottle::Begin(const std::string& address) {
  std::lock_guard lock(mutex_);
  platform::Clock::TimePoint now = clock_.Now();
  if (senders_.size() > kPruneAbove) Prune(now);
  Sender& sender = senders_[address];
  if (now < sender.blocked_until) return false;
  Forget(sender, now);
  if (static_cast<int>(sender.failures.size()) + sender.running >= max_failures_) return false;
  ++sender.running;
  return true;
}

void LogonThrottle::End(const std::string& address, bool failed) {
  std::lock_guard lock(mutex_);
  platform::Clock::TimePoint now = clock_.Now();
  Sender& sender = senders_[address];
  if (sender.running > 0) --sender.running;
  if (!failed) return;
  sender.failures.push_back(now);
  Forget(sender, now);
  if (static_cast<int>(sender.failures.size()) >= max_failures_) {
    sender.blocked_until = now + block_;
    sender.failures.clear();
  }
}

void LogonThrottle::Prune(platform::Clock::TimePoint now) {
  std::erase_if(senders_, [&](const auto& entry) {
    const Sender& s = entry.second;
    return s.running == 0 && now >= s.blocked_until &&
           (s.failures.empty() || now - s.failures.back() >= window_);
  });
}

}  // namespace kavu::loadbalancer

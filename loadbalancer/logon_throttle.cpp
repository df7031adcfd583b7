#include "loadbalancer/logon_throttle.h"

namespace kavu::loadbalancer {

namespace {
// Past this many addresses the table drops those with nothing recent.
constexpr size_t kPruneAbove = 4096;
}  // namespace

LogonThrottle::LogonThrottle(platform::Clock& clock, int max_failures,
                             platform::Clock::Duration window, platform::Clock::Duration block)
    : clock_(clock), max_failures_(max_failures), window_(window), block_(block) {}

bool LogonThrottle::Blocked(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = senders_.find(address);
  return it != senders_.end() && clock_.Now() < it->second.blocked_until;
}

void LogonThrottle::RecordFailure(const std::string& address) {
  std::lock_guard lock(mutex_);
  platform::Clock::TimePoint now = clock_.Now();
  if (senders_.size() > kPruneAbove) Prune(now);
  Sender& sender = senders_[address];
  sender.failures.push_back(now);
  while (!sender.failures.empty() && now - sender.failures.front() >= window_) {
    sender.failures.pop_front();
  }
  if (static_cast<int>(sender.failures.size()) >= max_failures_) {
    sender.blocked_until = now + block_;
    sender.failures.clear();
  }
}

void LogonThrottle::Prune(platform::Clock::TimePoint now) {
  std::erase_if(senders_, [&](const auto& entry) {
    const Sender& s = entry.second;
    return now >= s.blocked_until && (s.failures.empty() || now - s.failures.back() >= window_);
  });
}

}  // namespace kavu::loadbalancer

#include "loadbalancer/logon_throttle.h"

#include <algorithm>
#include <thread>

#include "platform/base/text.h"

namespace kavu::loadbalancer {

namespace {
// Past this many entries a table drops those with nothing recent.
constexpr size_t kPruneAbove = 4096;
}  // namespace

LogonThrottle::LogonThrottle(platform::Clock& clock, int max_failures,
                             platform::Clock::Duration window, platform::Clock::Duration block,
                             int max_running)
    : clock_(clock),
      max_failures_(max_failures),
      window_(window),
      block_(block),
      max_running_(std::max(1, max_running)) {}

int LogonThrottle::DefaultMaxRunning() {
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2));
}

// Drops the failures that have left the window.
void LogonThrottle::Forget(Tally& tally, platform::Clock::TimePoint now) {
  while (!tally.failures.empty() && now - tally.failures.front() >= window_) {
    tally.failures.pop_front();
  }
}

bool LogonThrottle::Refuses(Tallies& tallies, const std::string& key,
                            platform::Clock::TimePoint now) {
  if (tallies.size() > kPruneAbove) Prune(tallies, now);
  auto it = tallies.find(key);
  if (it == tallies.end()) return false;
  Tally& tally = it->second;
  if (now < tally.blocked_until) return true;
  Forget(tally, now);
  return static_cast<int>(tally.failures.size()) + tally.running >= max_failures_;
}

LogonThrottle::Verdict LogonThrottle::Begin(const std::string& address,
                                            const std::string& account) {
  std::string account_key = platform::ToUpperAscii(account);
  std::lock_guard lock(mutex_);
  platform::Clock::TimePoint now = clock_.Now();
  if (Refuses(addresses_, address, now)) return Verdict::kAddressBlocked;
  if (Refuses(accounts_, account_key, now)) return Verdict::kAccountBlocked;
  if (running_ >= max_running_) return Verdict::kBusy;
  ++running_;
  ++addresses_[address].running;
  ++accounts_[account_key].running;
  return Verdict::kAllowed;
}

void LogonThrottle::Record(Tallies& tallies, const std::string& key, bool failed,
                           platform::Clock::TimePoint now) {
  Tally& tally = tallies[key];
  if (tally.running > 0) --tally.running;
  if (!failed) return;
  tally.failures.push_back(now);
  Forget(tally, now);
  if (static_cast<int>(tally.failures.size()) >= max_failures_) {
    tally.blocked_until = now + block_;
    tally.failures.clear();
  }
}

void LogonThrottle::End(const std::string& address, const std::string& account, bool failed) {
  std::lock_guard lock(mutex_);
  platform::Clock::TimePoint now = clock_.Now();
  if (running_ > 0) --running_;
  Record(addresses_, address, failed, now);
  Record(accounts_, platform::ToUpperAscii(account), failed, now);
}

void LogonThrottle::Prune(Tallies& tallies, platform::Clock::TimePoint now) {
  std::erase_if(tallies, [&](const auto& entry) {
    const Tally& t = entry.second;
    return t.running == 0 && now >= t.blocked_until &&
           (t.failures.empty() || now - t.failures.back() >= window_);
  });
}

}  // namespace kavu::loadbalancer

/*
 * SleepFor both records the duration and moves now_ by it, while Advance only moves now_. Each
 * method holds mutex_, so threads can share one clock.
 */
#include "tests/support/fake_clock.h"

namespace kavu::testing {

FakeClock::TimePoint FakeClock::Now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeClock::SleepFor(Duration d) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(d);
  now_ += d;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mutex_);
  now_ += d;
}

std::vector<FakeClock::Duration> FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace kavu::testing

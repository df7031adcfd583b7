#include "platform/base/clock.h"

#include <thread>

namespace kavu::platform {

Clock::TimePoint SystemClock::Now() const { return std::chrono::steady_clock::now(); }

void SystemClock::SleepFor(Duration d) { std::this_thread::sleep_for(d); }

SystemClock& SystemClock::Instance() {
  // Never destroyed: threads may still read it while the process exits.
  static SystemClock& clock = *new SystemClock;
  return clock;
}

}  // namespace kavu::platform

#pragma once

#include <chrono>

namespace kavu::platform {

// Time as the programs see it. Waits, pauses and timers take a Clock so that tests can run
// them without waiting.
class Clock {
 public:
  using Duration = std::chrono::milliseconds;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual void SleepFor(Duration d) = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override;
  void SleepFor(Duration d) override;

  // One shared instance for code that is not handed a clock.
  static SystemClock& Instance();
};

}  // namespace kavu::platform

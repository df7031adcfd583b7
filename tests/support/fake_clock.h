#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/base/clock.h"

namespace kavu::testing {

// A clock that only moves when slept on or advanced; it records every sleep.
class FakeClock final : public platform::Clock {
 public:
  TimePoint Now() const override;
  void SleepFor(Duration d) override;
  void Advance(Duration d);
  std::vector<Duration> sleeps() const;

 private:
  mutable std::mutex mutex_;
  TimePoint now_{};
  std::vector<Duration> sleeps_;
};

}  // namespace kavu::testing

/*
 * A ProcessCounters test double that plays back readings placed in its public fields. Open returns
 * open_failure and selects the first reading. Each TakeReading moves one reading further, or
 * throws once when fail_next_reading is set. The instance accessors read the current reading,
 * which is clamped to the last one. With no readings, there are no instances.
 */
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "affinity/console/process_counters.h"

namespace kavu::morsk::testing {

// Readings set by the test: each TakeReading moves to the next one (the last one stays).
class FakeProcessCounters final : public ProcessCounters {
 public:
  // One process row: its name, its pid and the value returned as its processor time.
  struct Instance {
    std::string name;
    shared::TCounterValue pid;
    double cpu = 0;
  };
  using Reading = std::vector<Instance>;

  std::vector<Reading> readings;
  std::string open_failure;
  bool fail_next_reading = false;
  // Set to 1 by Open and raised by 1 on each successful TakeReading. The current reading is the
  // one at index readings_taken minus 1.
  int readings_taken = 0;

  std::string Open() override {
    readings_taken = 1;
    return open_failure;
  }
  void TakeReading() override {
    if (fail_next_reading) {
      // The flag is cleared before the throw, so only one reading fails. A failed reading does not
      // advance the position.
      fail_next_reading = false;
      throw std::runtime_error("RegQueryValueEx failed");
    }
    ++readings_taken;
  }
  int InstanceCount() override { return static_cast<int>(Current().size()); }
  // at() throws std::out_of_range for an index past the current reading's rows.
  std::string InstanceName(int i) override { return Current().at(i).name; }
  shared::TCounterValue ProcessId(int i) override { return Current().at(i).pid; }
  shared::TCounterValue ProcessorTime(int i) override { return Current().at(i).cpu; }

 private:
  const Reading& Current() const {
    static const Reading kNone;
    if (readings.empty()) return kNone;
    // With 2 readings and readings_taken 5, index 4 is clamped to 1. Before Open, when
    // readings_taken is 0, index 0 is used.
    size_t at = readings_taken < 1 ? 0 : static_cast<size_t>(readings_taken - 1);
    return readings[std::min(at, readings.size() - 1)];
  }
};

}  // namespace kavu::morsk::testing

#pragma once

#include <memory>
#include <string>

#include "shared/cmp_performance_data.h"
#include "shared/performance_data_context.h"

namespace kavu::morsk {

// What the CPU usage window reads of the Process object: one reading at a time, and for
// each instance its name, its "ID Process" and its "% Processor Time" between the last two
// readings. Errors are exceptions.
class ProcessCounters {
 public:
  virtual ~ProcessCounters() = default;
  // Takes the first reading and finds the object and counters; the failure text, else empty.
  virtual std::string Open() = 0;
  virtual void TakeReading() = 0;
  virtual int InstanceCount() = 0;
  virtual std::string InstanceName(int instance) = 0;
  virtual shared::TCounterValue ProcessId(int instance) = 0;
  virtual shared::TCounterValue ProcessorTime(int instance) = 0;
};

// The counters read through the performance data reader of this machine.
class PerformanceCounters final : public ProcessCounters {
 public:
  explicit PerformanceCounters(shared::PerformanceDataContext context);
  ~PerformanceCounters() override;

  std::string Open() override;
  void TakeReading() override;
  int InstanceCount() override;
  std::string InstanceName(int instance) override;
  shared::TCounterValue ProcessId(int instance) override;
  shared::TCounterValue ProcessorTime(int instance) override;

 private:
  shared::TCounterValue Value(int counter, int instance);

  std::unique_ptr<shared::TPerformanceData> data_;
  shared::TPerformanceDataResult result_;
  int object_ = -1;
  int processor_time_ = -1;
  int id_process_ = -1;
};

}  // namespace kavu::morsk

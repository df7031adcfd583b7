#pragma once

#include <memory>

#include "affinity/service/process_tracker.h"
#include "shared/performance_data_context.h"

namespace kavu::shared {
class TPerformanceData;
class TPerformanceDataResult;
}  // namespace kavu::shared

namespace kavu::nostrel {

// The service's process tracker: snapshots of the "Process" performance object that read
// only the two counters the service needs.
class ProcessSupport final : public ProcessTracker {
 public:
  explicit ProcessSupport(shared::PerformanceDataContext context);
  ~ProcessSupport() override;

  bool ResetProcessTracker() override;
  void TakeProcessSnapshot() override;
  const ProcessLists& lists() const override { return lists_; }

  // Finds the Process object and its "ID Process" and "Creating Process ID" counters in a
  // new reading; false when one is missing.
  bool LocateProcessCounters();
  int GetOsMajorVersion() const { return context_.os_major_version; }

 private:
  void Release();

  shared::PerformanceDataContext context_;
  std::unique_ptr<shared::TPerformanceData> performance_;
  std::unique_ptr<shared::TPerformanceDataResult> result_;
  int object_index_ = -1;
  int id_index_ = -1;
  int creating_index_ = -1;
  ProcessLists lists_;
};

}  // namespace kavu::nostrel

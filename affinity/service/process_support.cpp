/*
 * Reads process snapshots from the Process performance object. ResetProcessTracker builds a reader
 * and a result bound to it, then LocateProcessCounters takes a reading and finds the object and
 * its id and creating-process counters; if one is missing, everything is released and false is
 * returned. TakeProcessSnapshot needs a successful reset first. It takes a new reading and, for
 * each instance, points the result at that instance and at each counter in turn, truncating the
 * values. Names and entries then go to ProcessLists::Replace.
 */
#include "affinity/service/process_support.h"

#include <cmath>
#include <stdexcept>

#include "shared/cmp_performance_data.h"

namespace kavu::nostrel {

namespace {

// The object handed to SetPerformanceObject; the lookup below still matches the object by the name
// "Process".
constexpr const char* kProcessObjectIndex = "230";

// Truncates toward zero, so a counter value of 1234.9 becomes 1234.
int32_t Truncated(const shared::TCounterValue& value) {
  return static_cast<int32_t>(
      static_cast<int64_t>(std::trunc(shared::CounterValueToDouble(value))));
}

}  // namespace

ProcessSupport::ProcessSupport(shared::PerformanceDataContext context)
    : context_(std::move(context)) {}

ProcessSupport::~ProcessSupport() = default;

// The result is dropped before the reader it points at through SetParent.
void ProcessSupport::Release() {
  result_.reset();
  performance_.reset();
  lists_.Clear();
}

bool ProcessSupport::ResetProcessTracker() {
  // Release also clears the lists, so after a reset every process in the next snapshot is new.
  Release();
  performance_ = std::make_unique<shared::TPerformanceData>(context_);
  performance_->SetPerformanceObject(kProcessObjectIndex);
  result_ = std::make_unique<shared::TPerformanceDataResult>();
  result_->SetParent(performance_.get());
  if (LocateProcessCounters()) return true;
  Release();
  return false;
}

bool ProcessSupport::LocateProcessCounters() {
  // All indices start at -1 so that a failed lookup leaves no stale index behind.
  object_index_ = id_index_ = creating_index_ = -1;
  if (!performance_) throw std::runtime_error("no performance data reader");
  performance_->TakeSnapshot();
  const int version = GetOsMajorVersion();
  for (int i = 0; i < performance_->GetObjectCount(); ++i) {
    if (performance_->GetObjectName(i) == "Process") {
      object_index_ = i;
      break;
    }
  }
  if (object_index_ >= 0) {
    for (int j = 0; j < performance_->GetObjectCounterCount(object_index_); ++j) {
      std::string name = performance_->GetObjectCounterName(object_index_, j);
      if (name == "ID Process") id_index_ = j;
      // If a name repeats, the last matching counter wins.
      if (version >= 5 && name == "Creating Process ID") creating_index_ = j;
    }
  }
  // Systems before version 5 have no creating process counter.
  if (version < 5) creating_index_ = id_index_;
  // For example, on version 4 with "ID Process" found, creating_index_ equals id_index_, so each
  // entry's parent id is its own pid.
  if (object_index_ < 0 || id_index_ < 0 || creating_index_ < 0) return false;
  result_->SetObjectIndex(object_index_);
  return true;
}

void ProcessSupport::TakeProcessSnapshot() {
  // Both are null before a successful reset or after a failed one.
  if (!performance_ || !result_) throw std::runtime_error("no performance data reader");
  // One reading serves the whole snapshot: both counters are plain values of it.
  performance_->TakeSnapshot();
  const int n = performance_->GetObjectInstanceCount(object_index_);
  // Throwing here, before Replace, leaves the lists as they were.
  if (n == -1) throw std::runtime_error("the Process object has no instance list");
  std::vector<std::string> names;
  std::vector<ProcessEntry> table;
  names.reserve(n);
  table.reserve(n);
  for (int i = 0; i < n; ++i) {
    result_->SetInstanceIndex(i);
    std::string name = performance_->GetObjectInstanceName(object_index_, i);
    result_->SetCounterIndex(id_index_);
    int32_t pid = Truncated(result_->GetValue());
    result_->SetCounterIndex(creating_index_);
    int32_t creating = Truncated(result_->GetValue());
    names.push_back(SnapshotName(name, pid));
    table.push_back({creating, pid});
  }
  lists_.Replace(std::move(names), std::move(table));
}

}  // namespace kavu::nostrel

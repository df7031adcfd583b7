#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/performance_data_context.h"

namespace kavu::shared {

class TPerformanceData;
class TPerformanceDataResult;

// One process of the "Process" performance object, as the last table saw it.
struct ProcessRecord {
  double ProcessorTime = 0;  // may exceed 100 on several processors
  double PrivilegedTime = 0;
  double UserTime = 0;
  int32_t HandleCount = 0;
  int32_t IODataBytesPerSec = 0;
  int32_t PageFaultsPerSec = 0;
  int32_t PageFileBytes = 0;
  int32_t PageFileBytesPeak = 0;
  int32_t PoolNonpagedBytes = 0;
  int32_t PoolPagedBytes = 0;
  int32_t PriorityBase = 0;
  int32_t PrivateBytes = 0;
  int32_t ThreadCount = 0;
  int32_t VirtualBytes = 0;
  int32_t VirtualBytesPeak = 0;
  int32_t WorkingSet = 0;
  int32_t WorkingSetPeak = 0;
  int32_t ParentProcessId = 0;
  int32_t ProcessId = 0;
  std::string Name;
};

// The process tracker: a reader of the Process object and the last table built from it.
// Not safe for parallel use; callers hold ProcessTableLock() from their reset to their free.
// Reader errors (exceptions derived from std::exception) pass through Reset, Build and
// RefreshProcessCount to the caller.
class TProcessTracker {
 public:
  explicit TProcessTracker(PerformanceDataContext context);
  ~TProcessTracker();
  TProcessTracker(const TProcessTracker&) = delete;
  TProcessTracker& operator=(const TProcessTracker&) = delete;

  // Starts again with a new reader and takes its first reading; true when the object
  // "Process" and its counters "ID Process" and "Creating Process ID" were found.
  bool ResetProcessTracker();
  // Takes a reading and builds the table; false only when the reading has no instance list.
  bool BuildProcessTable();
  // Takes a reading and returns the instance count of the Process object in it.
  int RefreshProcessCount();
  // Releases the reader and empties the table; false when that fails.
  bool FreeProcessTracker();
  int GetOsMajorVersion() const { return context_.os_major_version; }

  const std::vector<ProcessRecord>& Table() const { return table_; }
  int Count() const { return count_; }
  const std::vector<std::string>& Names() const { return names_; }
  const std::vector<std::string>& Pids() const { return pids_; }
  const std::vector<std::string>& NewNames() const { return new_names_; }
  const std::vector<std::string>& NewPids() const { return new_pids_; }

 private:
  static constexpr int kCounterCount = 19;

  void FindCounters();
  void Release();

  PerformanceDataContext context_;
  std::unique_ptr<TPerformanceData> performance_;
  std::unique_ptr<TPerformanceDataResult> result_;
  int object_index_ = -1;
  int counter_indexes_[kCounterCount];
  std::vector<ProcessRecord> table_;
  int count_ = 0;
  std::vector<std::string> names_, pids_, new_names_, new_pids_;
};

// The tracker of this process, reading the machine named by KAVU_ROOT unless a context was
// set first with SetProcessTrackerContext.
TProcessTracker& ProcessTracker();
void SetProcessTrackerContext(const PerformanceDataContext& context);
// Held by every user of ProcessTracker() from its reset through its free.
std::mutex& ProcessTableLock();

// The same operations on ProcessTracker().
bool ResetProcessTracker();
bool BuildProcessTable();
int RefreshProcessCount();
bool FreeProcessTracker();
int GetOsMajorVersion();

}  // namespace kavu::shared

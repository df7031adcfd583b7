/*
 * Builds a table of the processes in the performance data "Process" object and finds the pids that
 * were not in the table before. ResetProcessTracker makes a new reader, takes its first snapshot
 * and looks up the object and counter positions by name. BuildProcessTable then takes a fresh
 * snapshot and reads each instance's counters through `result_` by setting its instance and
 * counter index. It swaps in the new table, names and pids only at the end. A single process-wide
 * tracker is made on first use under a mutex, from a context set beforehand or from the machine
 * found in the environment.
 */
#include "shared/performance_support.h"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "platform/eventlog/event_log.h"
#include "platform/machine/machine.h"
#include "platform/perfdata/performance_data.h"
#include "platform/registry/registry_sqlite.h"
#include "shared/cmp_performance_data.h"

namespace kavu::shared {

namespace {

// The counters of a ProcessRecord, in the order of its fields.
constexpr const char* kCounterNames[] = {
    "% Processor Time",    "% Privileged Time",   "% User Time",        "Handle Count",
    "IO Data Bytes/sec",   "Page Faults/sec",     "Page File Bytes",    "Page File Bytes Peak",
    "Pool Nonpaged Bytes", "Pool Paged Bytes",    "Priority Base",      "Private Bytes",
    "Thread Count",        "Virtual Bytes",       "Virtual Bytes Peak", "Working Set",
    "Working Set Peak",    "Creating Process ID", "ID Process",
};
// Positions in kCounterNames and counter_indexes_. kFirstRounded through kWorkingSetPeak (3 to 16)
// are the 14 counters stored as integers, in the same order as the `rounded` pointer array in
// BuildProcessTable.
enum Counter {
  kProcessorTime,
  kPrivilegedTime,
  kUserTime,
  kHandleCount,
  kFirstRounded = kHandleCount,
  kIoDataBytes,
  kPageFaults,
  kWorkingSetPeak = 16,
  kCreatingProcessId = 17,
  kIdProcess = 18,
};

// Caps the scaling loop, so a value that stays above 100 still ends after 20 rounds.
constexpr int kMaxScaleRounds = 20;

// Nearest integer with ties to even, keeping its low 32 bits.
int32_t Rounded(double v) {
  double r = std::nearbyint(v);
  if (!std::isfinite(r) || std::fabs(r) >= 9.2e18) throw std::range_error("Invalid counter value");
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(r)));
}

// Rounds toward zero, so -1.7 gives -1. Like Rounded, it throws on NaN, infinity or a magnitude at
// or above 9.2e18, which stays inside the int64_t range.
int64_t Truncated(double v) {
  if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) throw std::range_error("Invalid counter value");
  return static_cast<int64_t>(std::trunc(v));
}

}  // namespace

TProcessTracker::TProcessTracker(PerformanceDataContext context) : context_(std::move(context)) {
  // -1 marks a counter that was not found; FindCounters sets the real positions.
  std::fill(std::begin(counter_indexes_), std::end(counter_indexes_), -1);
}

TProcessTracker::~TProcessTracker() = default;

// `result_` was given `performance_` as its parent, so it is reset first. The table and count are
// left alone here; FreeProcessTracker and ResetProcessTracker clear them.
void TProcessTracker::Release() {
  names_.clear();
  pids_.clear();
  new_names_.clear();
  new_pids_.clear();
  result_.reset();
  performance_.reset();
}

bool TProcessTracker::ResetProcessTracker() {
  Release();
  performance_ = std::make_unique<TPerformanceData>(context_);
  performance_->SetPerformanceObject("230");
  result_ = std::make_unique<TPerformanceDataResult>();
  result_->SetParent(performance_.get());
  table_.clear();
  count_ = 0;
  // This snapshot is the reader's first reading.
  FindCounters();
  // Only the object and the two id counters are required; the other counters may still be -1.
  if (object_index_ >= 0 && counter_indexes_[kIdProcess] >= 0 &&
      counter_indexes_[kCreatingProcessId] >= 0) {
    result_->SetObjectIndex(object_index_);
    return true;
  }
  // After a failed reset the reader is gone, so RefreshProcessCount and BuildProcessTable throw
  // std::logic_error until a later reset succeeds.
  Release();
  return false;
}

// Takes the first object named exactly "Process". Each counter name is compared with all 19 names,
// so if a name appears twice, the later position wins.
void TProcessTracker::FindCounters() {
  object_index_ = -1;
  std::fill(std::begin(counter_indexes_), std::end(counter_indexes_), -1);
  performance_->TakeSnapshot();
  const int objects = performance_->GetObjectCount();
  for (int i = 0; i < objects; ++i) {
    if (performance_->GetObjectName(i) == "Process") {
      object_index_ = i;
      break;
    }
  }
  if (object_index_ < 0) return;
  const int counters = performance_->GetObjectCounterCount(object_index_);
  for (int c = 0; c < counters; ++c) {
    const std::string name = performance_->GetObjectCounterName(object_index_, c);
    for (int k = 0; k < kCounterCount; ++k) {
      if (name == kCounterNames[k]) counter_indexes_[k] = c;
    }
  }
}

int TProcessTracker::RefreshProcessCount() {
  // There is no reader before the first successful reset, or after a release or free.
  if (!performance_) throw std::logic_error("The process tracker has no reader");
  performance_->TakeSnapshot();
  return performance_->GetObjectInstanceCount(object_index_);
}

bool TProcessTracker::BuildProcessTable() {
  const int n = RefreshProcessCount();
  // -1 is the reader's answer when the snapshot has no instance list; the current table is kept.
  if (n == -1) return false;
  auto value = [this](int counter) {
    result_->SetCounterIndex(counter_indexes_[counter]);
    return CounterValueToDouble(result_->GetValue());
  };
  // A percentage above 100 is divided by ten until it is not. The value is the same on every
  // round, so it is computed once.
  auto scaled = [this, &value](int counter) {
    const double raw = value(counter);
    double v = raw;
    for (int round = 0; round < kMaxScaleRounds; ++round) {
      if (v > 100) result_->SetScale(result_->GetScale() - 1);
      v = raw * std::pow(10.0, result_->GetScale());
      if (v <= 100) break;
    }
    return v;
  };

  std::vector<ProcessRecord> table;
  std::vector<std::string> names, pids;
  // Guards against a negative count other than -1, for which the loop below does nothing.
  table.reserve(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) {
    result_->SetInstanceIndex(i);
    ProcessRecord r;
    r.Name = performance_->GetObjectInstanceName(object_index_, i);
    // "svchost" becomes "svchost.EXE"; a name with any dot is left as it is.
    if (r.Name.find('.') == std::string::npos) r.Name += ".EXE";
    const int64_t pid = Truncated(value(kIdProcess));
    // The record keeps the low 32 bits, while `pids` uses the full 64-bit value.
    r.ProcessId = static_cast<int32_t>(pid);
    // These renames come after the ".EXE" suffix, so they replace it.
    if (pid == 0) r.Name = "System Idle Process";
    if (pid == 2 || pid == 8) r.Name = "System Process";
    r.ParentProcessId = static_cast<int32_t>(Truncated(value(kCreatingProcessId)));
    // A process that the reading before did not hold has no rates yet: they stay 0.
    const bool seen_before = performance_->PreviousInstanceIndex(object_index_, i) >= 0;
    if (seen_before) {
      r.ProcessorTime = value(kProcessorTime);
      r.PrivilegedTime = scaled(kPrivilegedTime);
      r.UserTime = scaled(kUserTime);
    }
    int32_t* rounded[] = {&r.HandleCount,    &r.IODataBytesPerSec, &r.PageFaultsPerSec,
                          &r.PageFileBytes,  &r.PageFileBytesPeak, &r.PoolNonpagedBytes,
                          &r.PoolPagedBytes, &r.PriorityBase,      &r.PrivateBytes,
                          &r.ThreadCount,    &r.VirtualBytes,      &r.VirtualBytesPeak,
                          &r.WorkingSet,     &r.WorkingSetPeak};
    for (int k = kFirstRounded; k <= kWorkingSetPeak; ++k) {
      // For a process new in this reading, the two per-second rates are skipped and stay 0; counts
      // and sizes are still read.
      if (!seen_before && (k == kIoDataBytes || k == kPageFaults)) continue;
      *rounded[k - kFirstRounded] = Rounded(value(k));
    }
    names.push_back(r.Name);
    pids.push_back(std::to_string(pid));
    table.push_back(std::move(r));
  }

  // A pid is new when the table before did not hold it. On the first build after a reset `pids_`
  // is empty, so every process is new.
  std::unordered_set<std::string> before(pids_.begin(), pids_.end());
  new_names_.clear();
  new_pids_.clear();
  for (size_t i = 0; i < table.size(); ++i) {
    if (before.count(pids[i]) != 0) continue;
    new_names_.push_back(names[i]);
    new_pids_.push_back(pids[i]);
  }
  // Nothing is committed until every instance was read. If Rounded or Truncated throws, the
  // previous table, names and pids stay as they were.
  table_ = std::move(table);
  names_ = std::move(names);
  pids_ = std::move(pids);
  count_ = n;
  return true;
}

bool TProcessTracker::FreeProcessTracker() {
  try {
    Release();
    table_.clear();
    count_ = 0;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// The tracker of this process and what it reads through when no context was given.
struct ProcessWide {
  std::mutex mutex;
  std::optional<PerformanceDataContext> context;
  std::unique_ptr<TProcessTracker> tracker;
  std::optional<platform::Machine> machine;
  std::unique_ptr<platform::SqliteRegistry> registry;
  std::unique_ptr<platform::FileEventLog> log;
};

ProcessWide& Wide() {
  // Allocated once and never deleted, so it stays usable while static objects are destroyed at
  // exit.
  static ProcessWide* wide = new ProcessWide;
  return *wide;
}

// The machine, its registry with the performance data installed, and the event log are made only
// once. If the environment names no machine, the context keeps its null pointers and version 5,
// and the next call tries again.
PerformanceDataContext MachineContext(ProcessWide& w) {
  PerformanceDataContext context;
  if (!w.machine) w.machine = platform::Machine::FromEnvironment();
  if (w.machine) {
    if (!w.registry) {
      w.registry = std::make_unique<platform::SqliteRegistry>(*w.machine);
      platform::InstallPerformanceData(*w.registry, *w.machine);
      w.log = std::make_unique<platform::FileEventLog>(*w.machine);
    }
    context.registry = w.registry.get();
    context.event_log = w.log.get();
    context.os_major_version = w.machine->OsMajor();
  }
  return context;
}

}  // namespace

TProcessTracker& ProcessTracker() {
  ProcessWide& w = Wide();
  std::lock_guard lock(w.mutex);
  if (!w.tracker) {
    // A context set with SetProcessTrackerContext takes precedence over the machine's.
    w.tracker = std::make_unique<TProcessTracker>(w.context ? *w.context : MachineContext(w));
  }
  return *w.tracker;
}

void SetProcessTrackerContext(const PerformanceDataContext& context) {
  ProcessWide& w = Wide();
  std::lock_guard lock(w.mutex);
  w.context = context;
  // The next ProcessTracker() call builds a new tracker with this context.
  w.tracker.reset();
}

// This lock is separate from the ProcessWide mutex, which guards only the creation and replacement
// of the tracker.
std::mutex& ProcessTableLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Each of these calls goes through ProcessTracker(), so it creates the tracker when none exists.
bool ResetProcessTracker() { return ProcessTracker().ResetProcessTracker(); }
bool BuildProcessTable() { return ProcessTracker().BuildProcessTable(); }
int RefreshProcessCount() { return ProcessTracker().RefreshProcessCount(); }
bool FreeProcessTracker() { return ProcessTracker().FreeProcessTracker(); }
int GetOsMajorVersion() { return ProcessTracker().GetOsMajorVersion(); }

}  // namespace kavu::shared

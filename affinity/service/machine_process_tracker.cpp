/*
 * Builds process snapshots of one machine from a machine sample. Each sampled process becomes a
 * name from SnapshotName and a table entry of parent id and own id. ProcessLists::Replace then
 * works out which ids are new, and a reset only empties the lists.
 */
#include "affinity/service/machine_process_tracker.h"

#include <stdexcept>

#include "platform/perfdata/proc_processes.h"

namespace kavu::nostrel {

bool MachineProcessTracker::ResetProcessTracker() {
  lists_.Clear();
  return true;
}

void MachineProcessTracker::TakeProcessSnapshot() {
  platform::perf::MachineSample sample = platform::perf::ReadMachineSample(machine_);
  // Throwing before Replace leaves lists_ holding the previous snapshot, as ProcessTracker
  // requires.
  if (sample.processes.empty()) throw std::runtime_error("no process list");
  std::vector<std::string> names;
  std::vector<ProcessEntry> table;
  names.reserve(sample.processes.size());
  table.reserve(sample.processes.size());
  for (const platform::perf::ProcessSample& p : sample.processes) {
    names.push_back(SnapshotName(p.name, p.pid));
    table.push_back({static_cast<int32_t>(p.ppid), static_cast<int32_t>(p.pid)});
  }
  lists_.Replace(std::move(names), std::move(table));
}

}  // namespace kavu::nostrel

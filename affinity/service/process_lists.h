#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavu::nostrel {

// The name a snapshot gives a process: ".EXE" is added to an instance name without a dot,
// and the system's own ids 0, 2 and 8 get the system's names.
std::string SnapshotName(const std::string& instance_name, int32_t pid);

struct ProcessEntry {
  int32_t ParentProcessId = 0;
  int32_t ProcessId = 0;
};

// What the service keeps of its last two process snapshots: the last table with its names
// and ids, and the processes whose ids the snapshot before did not hold.
struct ProcessLists {
  std::vector<ProcessEntry> Table;
  std::vector<std::string> Names;
  std::vector<std::string> Pids;  // decimal
  std::vector<std::string> NewNames;
  std::vector<std::string> NewPids;

  int Count() const { return static_cast<int>(Table.size()); }
  void Clear();
  // Takes a new snapshot (names parallel to the table) and finds the new processes in it.
  void Replace(std::vector<std::string> names, std::vector<ProcessEntry> table);
};

}  // namespace kavu::nostrel

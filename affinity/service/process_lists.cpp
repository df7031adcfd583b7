/*
 * Names processes for snapshots and keeps ProcessLists current. Replace turns the table's ids into
 * decimal strings and compares them with the previous snapshot's ids to find the new processes.
 */
#include "affinity/service/process_lists.h"

#include <unordered_set>

namespace kavu::nostrel {

std::string SnapshotName(const std::string& instance_name, int32_t pid) {
  if (pid == 0) return "System Idle Process";
  if (pid == 2 || pid == 8) return "System Process";
  if (instance_name.find('.') == std::string::npos) return instance_name + ".EXE";
  return instance_name;
}

void ProcessLists::Clear() { *this = ProcessLists{}; }

void ProcessLists::Replace(std::vector<std::string> names, std::vector<ProcessEntry> table) {
  std::vector<std::string> pids;
  pids.reserve(table.size());
  for (const ProcessEntry& e : table) pids.push_back(std::to_string(e.ProcessId));
  // Only ids decide newness, so a reused id counts as old even under a new name; an empty previous
  // list makes everything new.
  std::unordered_set<std::string> before(Pids.begin(), Pids.end());
  NewNames.clear();
  NewPids.clear();
  for (size_t j = 0; j < pids.size(); ++j) {
    if (before.count(pids[j]) == 0) {
      NewNames.push_back(names[j]);
      NewPids.push_back(pids[j]);
    }
  }
  Table = std::move(table);
  Names = std::move(names);
  Pids = std::move(pids);
}

}  // namespace kavu::nostrel

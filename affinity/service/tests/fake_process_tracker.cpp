/*
 * Test tracker driven by public fields. A reset counts the call and empties the lists before it
 * may throw. Each snapshot takes one scripted failure flag, where an empty queue means success,
 * and otherwise fills the lists from `processes` with parent id 1.
 */
#include "affinity/service/tests/fake_process_tracker.h"

#include <stdexcept>

namespace kavu::nostrel::testing {

bool FakeProcessTracker::ResetProcessTracker() {
  ++resets;
  lists_.Clear();
  // The lists are already cleared when this throws.
  if (reset_throws) throw std::runtime_error("performance data cannot be read");
  return true;
}

void FakeProcessTracker::TakeProcessSnapshot() {
  ++snapshots;
  bool fail = false;
  if (!snapshot_fails.empty()) {
    fail = snapshot_fails.front();
    snapshot_fails.pop_front();
  }
  if (fail) throw std::runtime_error("no instance list");
  std::vector<std::string> names;
  std::vector<ProcessEntry> table;
  for (const auto& [name, pid] : processes) {
    names.push_back(name);
    table.push_back({1, pid});
  }
  lists_.Replace(std::move(names), std::move(table));
}

}  // namespace kavu::nostrel::testing

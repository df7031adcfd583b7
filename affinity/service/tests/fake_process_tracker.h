#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "affinity/service/process_tracker.h"

namespace kavu::nostrel::testing {

// A tracker over a list of processes that a test edits; failures come on cue.
class FakeProcessTracker final : public ProcessTracker {
 public:
  std::vector<std::pair<std::string, int32_t>> processes;  // name and pid
  std::deque<bool> snapshot_fails;  // one per coming snapshot; true: it fails
  bool reset_throws = false;
  int resets = 0;
  int snapshots = 0;

  bool ResetProcessTracker() override;
  void TakeProcessSnapshot() override;
  const ProcessLists& lists() const override { return lists_; }

 private:
  ProcessLists lists_;
};

}  // namespace kavu::nostrel::testing

#pragma once

#include "affinity/service/process_tracker.h"
#include "platform/machine/machine.h"

namespace kavu::nostrel {

// Snapshots of the processes of one machine, read from /proc.
class MachineProcessTracker final : public ProcessTracker {
 public:
  explicit MachineProcessTracker(const platform::Machine& machine) : machine_(machine) {}

  bool ResetProcessTracker() override;
  void TakeProcessSnapshot() override;
  const ProcessLists& lists() const override { return lists_; }

 private:
  platform::Machine machine_;
  ProcessLists lists_;
};

}  // namespace kavu::nostrel

#pragma once

#include "affinity/service/process_lists.h"

namespace kavu::nostrel {

// The service's source of process snapshots. Failures are exceptions, as the tick expects.
class ProcessTracker {
 public:
  virtual ~ProcessTracker() = default;
  // Starts again from an empty tracker; false when the process counters cannot be found.
  // Throws when the performance data cannot be read.
  virtual bool ResetProcessTracker() = 0;
  // A new snapshot into lists(). Throws when none can be taken; the lists then stay as they
  // were.
  virtual void TakeProcessSnapshot() = 0;
  virtual const ProcessLists& lists() const = 0;
};

}  // namespace kavu::nostrel

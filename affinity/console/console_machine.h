#pragma once

#include <memory>

#include "affinity/console/process_counters.h"
#include "platform/eventlog/event_log.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry_sqlite.h"
#include "shared/performance_data_context.h"
#include "shared/services.h"

namespace kavu::morsk {

// What the console reads and controls on its machine: the registry with its performance
// data, the event log and the service control manager.
class ConsoleMachine {
 public:
  explicit ConsoleMachine(const platform::Machine& machine);

  const platform::Machine& machine() const { return machine_; }
  platform::SqliteRegistry& registry() { return registry_; }
  platform::FileEventLog& events() { return events_; }
  Services& services() { return services_; }
  shared::PerformanceDataContext PerformanceContext();
  std::unique_ptr<ProcessCounters> MakeCounters() {
    return std::make_unique<PerformanceCounters>(PerformanceContext());
  }

 private:
  platform::Machine machine_;
  platform::SqliteRegistry registry_;
  platform::FileEventLog events_;
  Services services_;
};

}  // namespace kavu::morsk

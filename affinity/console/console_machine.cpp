/*
 * Bundles the registry, event log and service access for the machine the console was opened on,
 * and builds performance-data contexts from them. Members are initialised in declaration order, so
 * machine_ is set before registry_, events_ and the service factory use it.
 */
#include "affinity/console/console_machine.h"

#include "platform/perfdata/performance_data.h"
#include "platform/services/service_manager.h"

namespace kavu::morsk {

ConsoleMachine::ConsoleMachine(const platform::Machine& machine)
    : machine_(machine),
      registry_(machine_),
      events_(machine_),
      // The console governs its own machine only, the one it was opened on.
      services_(
          [this](const std::string&) -> std::unique_ptr<platform::ServiceControl> {
            return std::make_unique<platform::ServiceManager>(machine_);
          },
          platform::SystemClock::Instance()) {
  platform::InstallPerformanceData(registry_, machine_);
}

shared::PerformanceDataContext ConsoleMachine::PerformanceContext() {
  shared::PerformanceDataContext context;
  context.registry = &registry_;
  context.event_log = &events_;
  context.os_major_version = machine_.OsMajor();
  return context;
}

}  // namespace kavu::morsk

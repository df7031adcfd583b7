/*
 * Runs the service program by handing a service definition to RunServiceProgram. The definition
 * holds the names, an install guard and start and execute callbacks. On start, the machine comes
 * from the environment, and a Running bundle is built with the registry, event log,
 * performance-data tracker, process control and settings; a Tostrumsvc over them is then made and
 * started. On execute, a main-thread timer runs the service's tick at the configured interval and
 * asks the manager to stop once the service requests it. on_execute relies on on_start having
 * filled `running`.
 */
#include "affinity/service/nostrel_program.h"

#include <unistd.h>

#include <memory>
#include <optional>

#include "affinity/service/process_control.h"
#include "affinity/service/process_support.h"
#include "affinity/service/tick_settings.h"
#include "affinity/service/tostrumsvc.h"
#include "platform/eventlog/event_log.h"
#include "platform/perfdata/performance_data.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/services/service_manager.h"
#include "platform/services/service_program.h"
#include "shared/my_event.h"
#include "shared/services.h"

namespace kavu::nostrel {

namespace {

// Everything the running service owns, made when it starts.
struct Running {
  explicit Running(const platform::Machine& m)
      : machine(m), registry(m), events(m), tracker(Context(*this)) {}
  // Members above the tracker are made first, so the context may point at them.
  static shared::PerformanceDataContext Context(Running& r) {
    // This runs inside the tracker's initializer, so performance data is installed in the registry
    // before ProcessSupport is constructed over it.
    platform::InstallPerformanceData(r.registry, r.machine);
    shared::PerformanceDataContext context;
    context.registry = &r.registry;
    context.event_log = &r.events;
    context.os_major_version = r.machine.OsMajor();
    return context;
  }
  platform::Machine machine;
  platform::SqliteRegistry registry;
  platform::FileEventLog events;
  ProcessSupport tracker;
  ThreadProcessControl control;
  TickSettings settings;
  std::unique_ptr<Tostrumsvc> service;
};

}  // namespace

int RunNostrel(int argc, char** argv) {
  std::unique_ptr<Running> running;

  platform::ServiceDefinition def;
  def.name = kServiceName;
  def.display_name = kDisplayName;
  // Installing is refused while a service of that name already exists, so a second /INSTALL fails.
  def.before_install = [] { return !ServiceExists("", kServiceInstallName); };
  def.on_start = [&] {
    std::optional<platform::Machine> machine = platform::Machine::FromEnvironment();
    // Without a machine the start is reported as failed and `running` stays empty.
    if (!machine) return false;
    running = std::make_unique<Running>(*machine);
    Running& r = *running;
    // Settings are read only after Running exists, because they come from its registry.
    r.settings = ReadTickSettings(r.registry);
    // Captures r by reference; r lives in `running`, which outlives the service that holds this
    // callback.
    auto write_event = [&r](const std::string& text, bool is_error) {
      WriteEventLog(r.events, kEventSource, text, is_error);
    };
    r.service = std::make_unique<Tostrumsvc>(r.registry, r.tracker, r.control, write_event,
                                             static_cast<int>(getpid()), r.settings.reload_ticks);
    r.service->ServiceStart();
    return true;
  };
  def.on_execute = [&](platform::ServiceContext& ctx) {
    Running& r = *running;
    r.service->ResetTickCounter();
    ctx.EnableMainThreadTimer(r.settings.interval, [&r, &ctx] {
      r.service->Timer1Timer();
      // The stop is requested from inside the tick, so the wait loop below ends on the next poll.
      if (r.service->stop_requested()) ctx.RequestStop();
    });
    // Polls for a stop every 500 ms while the timer does the work.
    while (!ctx.WaitForStop(std::chrono::milliseconds(500))) {
    }
    // The timer is disabled before returning, so its callback can no longer touch r or ctx.
    ctx.DisableMainThreadTimer();
  };
  return platform::RunServiceProgram(argc, argv, def);
}

}  // namespace kavu::nostrel

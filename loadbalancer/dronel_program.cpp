/*
 * Builds the service from the machine named by the environment, reports fatal failures, and raises
 * the descriptor limit. Build creates each platform object in turn, wires the farm objects into
 * farm_, then points a CommandContext at these members and gives it to TServerLoad, so the program
 * must outlive the service. ReportFailure writes to stderr, and also writes an error event once a
 * machine exists.
 */
#include "loadbalancer/dronel_program.h"

#include <sys/resource.h>

#include <cstdio>

#include "platform/base/clock.h"
#include "platform/eventlog/event_log.h"
#include "platform/net/machine_address.h"
#include "shared/db_file_container.h"
#include "shared/diagnostic_log_file.h"

namespace kavu::loadbalancer {

bool DronelProgram::Build(FarmServerOptions options, bool address_given, std::string* error) {
  auto machine = platform::Machine::FromEnvironment(error);
  if (!machine) return false;
  // The registry, log folder and other objects below take *machine_, so it lives on the heap at a
  // stable address.
  machine_ = std::make_unique<platform::Machine>(*machine);
  registry_ = std::make_unique<platform::SqliteRegistry>(*machine_);
  log_ = std::make_unique<ServiceLog>(DiagnosticLogFolder(*machine_), ReadLogMaxBytes(*registry_));
  // All local addresses, which an emulated machine takes as its own one.
  if (!address_given) options.address = platform::AddressRule::ForMachine(*machine_).Map("0.0.0.0");
  network_ = std::make_unique<PlatformPeerNetwork>(*machine_);
  ServiceLog* log = log_.get();
  // The lambda captures the raw log pointer; peers_ is declared after log_, so it is destroyed
  // first.
  peers_ = std::make_unique<PeerCommandClient>(
      *network_, [log](std::string_view text) { log->WriteServiceLog(std::string(text)); },
      ReadPeerClientOptions(*registry_));
  logons_ = std::make_unique<PlatformLogonVerifier>(*machine_);
  throttle_ = std::make_unique<LogonThrottle>(platform::SystemClock::Instance());
  farm_.peers = peers_.get();
  farm_.logons = logons_.get();
  farm_.throttle = throttle_.get();
  joins_ = std::make_unique<JoinReplayGuard>();
  farm_.joins = joins_.get();
  groups_ = std::make_unique<MachineGroupDirectory>(*machine_);
  CommandContext ctx;
  ctx.store_path = std::string(kStorePath);
  ctx.store_cache = &store_cache_;
  ctx.registry = registry_.get();
  ctx.machine = machine_.get();
  ctx.log = log_.get();
  ctx.clock = &platform::SystemClock::Instance();
  ctx.groups = groups_.get();
  ctx.farm = &farm_;
  service_ = std::make_unique<TServerLoad>(ctx, options);
  return true;
}

void DronelProgram::ReportFailure(const std::string& text) const {
  std::fprintf(stderr, "dronel: %s\n", text.c_str());
  // Before Build has a machine, or when FromEnvironment failed, only stderr gets the text.
  if (!machine_) return;
  platform::FileEventLog events(*machine_);
  platform::EventEntry entry;
  entry.source = kServiceName;
  entry.type = platform::EventType::kError;
  entry.strings = {text};
  events.Write(entry);
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  // Only the soft limit rises, up to the hard limit; a failed getrlimit or setrlimit leaves it as
  // it was.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace kavu::loadbalancer

/*
 * Finds the service manager of this machine or of a sibling machine directory, and runs service
 * queries and blocking start and stop waits over any opener and clock. Each Services call opens a
 * fresh manager through the opener and drops it on return. The free functions all go through one
 * function-local Services built over OpenServiceManager and the system clock.
 */
#include "shared/services.h"

#include <algorithm>

#include "platform/base/text.h"
#include "platform/machine/machine.h"
#include "platform/net/hosts_resolver.h"
#include "platform/services/service_manager.h"

namespace kavu {

namespace fs = std::filesystem;
using platform::Machine;
using platform::ScResult;
using platform::ServiceStatus;

namespace {

// Another machine beside `here`, by name, or by the address that the hosts file gives it.
std::optional<Machine> FindMachine(const Machine& here, std::string_view name) {
  // This machine's own name matches without case and returns at once, without scanning.
  if (platform::EqualsNoCase(name, here.name())) return here;
  std::optional<std::string> address;
  if (platform::IsNumericAddress(name)) {
    address = std::string(name);
  } else {
    // A name that is not an address is looked up in this machine's hosts file. The address can
    // stay empty.
    address = platform::HostsResolver(here.HostsFile(), false).LookUpHostsFile(name);
  }
  std::error_code ec;
  std::optional<Machine> by_address;
  // The error_code form ends the loop quietly when the parent directory cannot be read, and then
  // only a match found so far is returned.
  for (const fs::directory_entry& entry : fs::directory_iterator(here.root().parent_path(), ec)) {
    if (!entry.is_directory(ec) || !fs::exists(entry.path() / "machine.conf", ec)) continue;
    std::optional<Machine> machine = Machine::Open(entry.path());
    if (!machine) continue;
    // A name match returns at once. Among address matches, only the first one met in directory
    // order is kept, and it is used only if no name matches.
    if (platform::EqualsNoCase(machine->name(), name)) return machine;
    if (address && machine->address() == *address && !by_address) by_address = machine;
  }
  return by_address;
}

// Whether a query's outcome means the service could be opened at all (the query itself may
// still have failed).
bool Opened(ScResult r) {
  // Every other result counts as opened, including a failed query.
  return r != ScResult::kDoesNotExist && r != ScResult::kAccessDenied &&
         r != ScResult::kInvalidName;
}

}  // namespace

std::unique_ptr<platform::ServiceControl> OpenServiceManager(const std::string& machine) {
  std::optional<Machine> here = Machine::FromEnvironment();
  if (!here) return nullptr;
  std::string_view name = machine;
  while (!name.empty() && name.front() == '\\') name.remove_prefix(1);
  std::optional<Machine> target = name.empty() ? here : FindMachine(*here, name);
  if (!target) return nullptr;
  return std::make_unique<platform::ServiceManager>(*target);
}

Services::Services(ServiceManagerOpener open, platform::Clock& clock)
    : open_(std::move(open)), clock_(clock) {}

bool Services::ServiceExists(const std::string& machine, const std::string& service) {
  std::unique_ptr<platform::ServiceControl> manager = open_(machine);
  if (!manager) return false;
  ServiceStatus status;
  // Returns true even when the query fails, as long as the service could be opened.
  return Opened(manager->Query(service, &status));
}

int Services::GetServiceState(const std::string& machine, const std::string& service) {
  std::unique_ptr<platform::ServiceControl> manager = open_(machine);
  if (!manager) return 0;
  ServiceStatus status;
  ScResult r = manager->Query(service, &status);
  // A service that cannot be opened gives -1. A query failure on an opened service gives 0.
  if (!Opened(r)) return -1;
  if (r != ScResult::kOk) return 0;
  return static_cast<int>(status.state);
}

bool Services::ServiceRunning(const std::string& machine, const std::string& service) {
  return GetServiceState(machine, service) == static_cast<int>(platform::kServiceRunning);
}

bool Services::IsServiceStopped(const std::string& machine, const std::string& service) {
  return GetServiceState(machine, service) == static_cast<int>(platform::kServiceStopped);
}

bool Services::StartServiceAndWait(const std::string& machine, const std::string& service) {
  std::unique_ptr<platform::ServiceControl> manager = open_(machine);
  if (!manager) return false;
  // A refused start returns at once, without polling.
  if (manager->Start(service) != ScResult::kOk) return false;
  ServiceStatus status;
  if (manager->Query(service, &status) != ScResult::kOk) return false;
  // At most 120 polls of 250 ms, about 30 s. A failed query ends the loop and the last good status
  // decides the result.
  for (int polls = 0; status.state != platform::kServiceRunning && polls < kStartPolls; ++polls) {
    clock_.SleepFor(kStartPollInterval);
    ServiceStatus next;
    if (manager->Query(service, &next) != ScResult::kOk) break;
    status = next;
  }
  return status.state == platform::kServiceRunning;
}

bool Services::StopServiceAndWait(const std::string& machine, const std::string& service) {
  std::unique_ptr<platform::ServiceControl> manager = open_(machine);
  if (!manager) return false;
  if (manager->Stop(service) != ScResult::kOk) return false;
  ServiceStatus status;
  if (manager->Query(service, &status) != ScResult::kOk) return false;
  // The 30 s deadline counts from the first successful query, not from the stop request.
  const platform::Clock::TimePoint end = clock_.Now() + kStopWaitLimit;
  while (status.state != platform::kServiceStopped) {
    const platform::Clock::TimePoint now = clock_.Now();
    if (now >= end) break;
    const uint32_t check_point = status.check_point;
    // The pause is the wait hint, at least 100, and at most the time left. For example, a hint of
    // 0 gives 100, and a hint of 5000 with 2000 left gives 2000.
    platform::Clock::Duration pause =
        std::max(platform::Clock::Duration(status.wait_hint), kMinStopPoll);
    pause = std::min(pause, std::chrono::duration_cast<platform::Clock::Duration>(end - now));
    clock_.SleepFor(pause);
    ServiceStatus next;
    if (manager->Query(service, &next) != ScResult::kOk) break;
    status = next;
    // A check point that moves backwards ends the wait, and the current state decides the result.
    if (status.check_point < check_point) break;
  }
  return status.state == platform::kServiceStopped;
}

namespace {

Services& DefaultServices() {
  // Built on first use and shared by all the free functions below.
  static Services services(OpenServiceManager, platform::SystemClock::Instance());
  return services;
}

}  // namespace

bool ServiceExists(const std::string& machine, const std::string& service) {
  return DefaultServices().ServiceExists(machine, service);
}
int GetServiceState(const std::string& machine, const std::string& service) {
  return DefaultServices().GetServiceState(machine, service);
}
bool ServiceRunning(const std::string& machine, const std::string& service) {
  return DefaultServices().ServiceRunning(machine, service);
}
bool IsServiceStopped(const std::string& machine, const std::string& service) {
  return DefaultServices().IsServiceStopped(machine, service);
}
bool StartServiceAndWait(const std::string& machine, const std::string& service) {
  return DefaultServices().StartServiceAndWait(machine, service);
}
bool StopServiceAndWait(const std::string& machine, const std::string& service) {
  return DefaultServices().StopServiceAndWait(machine, service);
}

}  // namespace kavu

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "platform/services/service_control.h"

namespace kavu::platform {

inline constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

inline constexpr uint32_t kServiceAutoStart = 2;
inline constexpr uint32_t kServiceDemandStart = 3;
inline constexpr uint32_t kServiceDisabled = 4;

// A service record, as kept under HKLM SYSTEM\CurrentControlSet\Services\<name>.
struct ServiceConfig {
  std::string name;  // as installed; lookups compare without case
  std::string display_name;
  std::string image_path;  // the program's full path
  std::vector<std::string> dependencies;
  uint32_t start_type = kServiceAutoStart;
};

// The service control manager of one machine. It keeps no state of its own between calls:
// the records are in the machine's registry and the runtime state in the status files, so
// several processes may manage the same machine at once.
//
// Start spawns the program detached (a session of its own, no shell, its full path as
// argv[0]) with the system directory as current directory and an environment of PATH,
// KAVU_ROOT, KAVU_SERVICE (the service's name), KAVU_DEBUG when set and the values of the
// machine's Session Manager\Environment key; the services it depends on are started first
// and awaited. Stop sends SIGTERM to the service process, which the framework turns into its
// stop request. Install, remove, start and stop need the machine's administrator.
class ServiceManager final : public ServiceControl {
 public:
  explicit ServiceManager(const Machine& machine, Clock& clock = SystemClock::Instance());
  ServiceManager(const Machine& machine, std::unique_ptr<Registry> registry, Clock& clock);
  ~ServiceManager() override;

  ScResult Install(const ServiceConfig& config);
  ScResult Remove(std::string_view name);
  // The record of a service; nullopt when there is none.
  std::optional<ServiceConfig> Config(std::string_view name);
  // Names of every installed service, as installed, sorted without case.
  std::vector<std::string> List();

  ScResult Query(std::string_view name, ServiceStatus* out) override;
  ScResult Start(std::string_view name) override;
  ScResult Stop(std::string_view name) override;

  // Starts every automatic service that is stopped, each after what it depends on. Gives the
  // outcome per automatic service, in the order tried.
  std::vector<std::pair<std::string, ScResult>> Boot();

  // How long Start waits for a dependency to reach running (30 s unless set).
  void set_dependency_wait(Clock::Duration wait) { dependency_wait_ = wait; }

  const Machine& machine() const { return machine_; }

 private:
  ScResult StartWithDependencies(std::string_view name, std::set<std::string>& visiting);
  ScResult WaitUntilRunning(const std::string& name);
  std::vector<std::string> Environment(const std::string& name);

  Machine machine_;
  std::unique_ptr<Registry> registry_;
  Clock& clock_;
  Clock::Duration dependency_wait_ = std::chrono::seconds(30);
};

// True when `name` may name a service: 1 to 256 characters, none of "\", "/" or below 32.
bool IsValidServiceName(std::string_view name);

}  // namespace kavu::platform

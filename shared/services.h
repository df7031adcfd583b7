#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/base/clock.h"
#include "platform/services/service_control.h"

namespace kavu {

// Opens the service control manager of a machine; null when it cannot be opened.
using ServiceManagerOpener =
    std::function<std::unique_ptr<platform::ServiceControl>(const std::string& machine)>;

// The manager of `machine`: the empty name (or this machine's own name) is the machine of
// KAVU_ROOT; another name is a machine whose root lies beside this one, found by its name or
// by an address or alias that the hosts file there gives it. Leading "\\" are ignored.
std::unique_ptr<platform::ServiceControl> OpenServiceManager(const std::string& machine);

// Service queries and the blocking start and stop waits. Every call opens the manager anew
// and keeps nothing. States: 1..7 as the manager reports them, -1 when the service cannot be
// opened (not installed), 0 when the manager cannot be opened or the query failed.
class Services {
 public:
  // Polls and their pause while a start is awaited: at most 120 x 250 ms.
  static constexpr int kStartPolls = 120;
  static constexpr platform::Clock::Duration kStartPollInterval{250};
  // The stop wait sleeps for the service's wait hint, never less than this...
  static constexpr platform::Clock::Duration kMinStopPoll{100};
  // ...and gives up when the service has not stopped within this.
  static constexpr platform::Clock::Duration kStopWaitLimit{30000};

  Services(ServiceManagerOpener open, platform::Clock& clock);

  bool ServiceExists(const std::string& machine, const std::string& service);
  int GetServiceState(const std::string& machine, const std::string& service);
  bool ServiceRunning(const std::string& machine, const std::string& service);
  bool IsServiceStopped(const std::string& machine, const std::string& service);
  // True when the service reached running within the wait. False at once when the manager
  // refuses the start (already running, disabled, cannot be run).
  bool StartServiceAndWait(const std::string& machine, const std::string& service);
  // True when the service reached stopped. The wait ends when a query fails, when the
  // service's check point falls back, or after kStopWaitLimit.
  bool StopServiceAndWait(const std::string& machine, const std::string& service);

 private:
  ServiceManagerOpener open_;
  platform::Clock& clock_;
};

// The same over OpenServiceManager and the system clock.
bool ServiceExists(const std::string& machine, const std::string& service);
int GetServiceState(const std::string& machine, const std::string& service);
bool ServiceRunning(const std::string& machine, const std::string& service);
bool IsServiceStopped(const std::string& machine, const std::string& service);
bool StartServiceAndWait(const std::string& machine, const std::string& service);
bool StopServiceAndWait(const std::string& machine, const std::string& service);

}  // namespace kavu

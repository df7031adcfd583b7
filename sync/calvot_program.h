#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "shared/platform_peer_network.h"
#include "sync/sync_log.h"
#include "sync/t_config_sync.h"

namespace kavu::sync {

inline constexpr const char* kServiceName = "ConfigSync";
inline constexpr const char* kServiceDisplayName = "Kavu Server Configuration Support Service";
inline constexpr const char* kDependency = "ServerLoad";

// The interval of Timer2; the machine's environment may set another one (KAVU_SYNC_TIMER_MS)
// so that an emulated farm need not wait five minutes for a pass.
inline constexpr std::chrono::milliseconds kTimer2Interval{10000};
inline constexpr const char* kTimerEnvironmentName = "KAVU_SYNC_TIMER_MS";
std::chrono::milliseconds Timer2IntervalFromEnvironment();

// Everything the service needs, built for the machine of KAVU_ROOT.
class CalvotProgram {
 public:
  static std::unique_ptr<CalvotProgram> Build(std::string* error);

  // ServiceStart: the own server name from the machine's name.
  void ServiceStart();
  TConfigSync& sync() { return *sync_; }
  // What tells a running pass that the service is stopping; set before the first pass.
  void SetStopCheck(std::function<bool()> stopped) { client_->SetStopCheck(std::move(stopped)); }
  const platform::Machine& machine() const { return *machine_; }

 private:
  CalvotProgram() = default;

  std::unique_ptr<platform::Machine> machine_;
  std::unique_ptr<platform::Registry> registry_;
  std::unique_ptr<SyncLog> log_;
  std::unique_ptr<PlatformPeerNetwork> network_;
  std::unique_ptr<PeerCommandClient> client_;
  std::unique_ptr<TConfigSync> sync_;
};

}  // namespace kavu::sync

#pragma once

#include <memory>
#include <string>

#include "loadbalancer/farm_context.h"
#include "loadbalancer/farm_server.h"
#include "loadbalancer/join_replay_guard.h"
#include "loadbalancer/logon_throttle.h"
#include "loadbalancer/platform_logon_verifier.h"
#include "loadbalancer/server_load.h"
#include "loadbalancer/service_log.h"
#include "loadbalancer/store_cache.h"
#include "loadbalancer/user_groups.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry_sqlite.h"
#include "shared/peer_command_client.h"
#include "shared/platform_peer_network.h"

namespace kavu::loadbalancer {

// Everything the service needs, built from the machine of KAVU_ROOT: its registry, log,
// groups, peers, logon checks and the service module itself.
class DronelProgram {
 public:
  // `address_given` keeps options.address; otherwise the machine's own address is used.
  bool Build(FarmServerOptions options, bool address_given, std::string* error);
  // Says why the program cannot go on, on stderr and as an error event of the service.
  void ReportFailure(const std::string& text) const;

  TServerLoad* service() const { return service_.get(); }

 private:
  std::unique_ptr<platform::Machine> machine_;
  std::unique_ptr<platform::SqliteRegistry> registry_;
  std::unique_ptr<ServiceLog> log_;
  std::unique_ptr<MachineGroupDirectory> groups_;
  StoreCache store_cache_;
  std::unique_ptr<PlatformPeerNetwork> network_;
  std::unique_ptr<PeerCommandClient> peers_;
  std::unique_ptr<PlatformLogonVerifier> logons_;
  std::unique_ptr<LogonThrottle> throttle_;
  std::unique_ptr<JoinReplayGuard> joins_;
  FarmContext farm_;
  std::unique_ptr<TServerLoad> service_;
};

// Every connection in its pause holds a descriptor, so take all the process may have.
void RaiseDescriptorLimit();

}  // namespace kavu::loadbalancer

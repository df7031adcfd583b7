#pragma once

#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/registry/registry.h"

namespace kavu::platform {
class Machine;
}

namespace kavu::loadbalancer {

class ServiceLog;
class StoreCache;
struct FarmContext;

// The group lookups of the application lists (user groups and the domain controller).
class GroupDirectory {
 public:
  virtual ~GroupDirectory() = default;
  // A controller name, or kNoDomainController ("No Domain Controller").
  virtual std::string GetDomainControllerName() = 0;
  // Fills `groups` in the forms of the published-application files; may throw, and the
  // groups added before the failure stay.
  virtual void GetUserGroups(const std::string& user, const std::string& domain, bool local_mode,
                             std::vector<std::string>* groups) = 0;
};

// What a command handler sees. Every handler gets it by const reference on the connection's
// thread; several handlers run at once, so everything reachable from here is either read-only
// for the run of the service or safe across threads (the store locks itself, the log writes one
// line at a time, the registry opens its hive per call).
struct CommandContext {
  // The store, resolved against the current directory like every store path.
  std::string store_path;
  // Reads of store files for the read-only commands; null reads the store every time.
  StoreCache* store_cache = nullptr;
  platform::Registry* registry = nullptr;
  // May be null when a handler runs outside a machine (unit tests).
  const platform::Machine* machine = nullptr;
  ServiceLog* log = nullptr;
  platform::Clock* clock = nullptr;
  GroupDirectory* groups = nullptr;
  // The peer client and the logon check of the farm commands (farm_context.h).
  FarmContext* farm = nullptr;
  // This computer's name in upper case, set once at start; empty when it cannot be read.
  std::string own_server_name;
  bool windows_xp = false;

  // The connection that sent the command: the client's address and the address of this
  // server that it connected to (both numeric IPv4 text; empty outside a connection).
  std::string peer_address;
  std::string local_address;

  // Writes one line to DRONEL.LOG (nothing without a log).
  void Log(const std::string& text) const;
};

}  // namespace kavu::loadbalancer

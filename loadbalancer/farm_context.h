#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kavu {
class PeerCommandClient;
}

namespace kavu::loadbalancer {

class JoinReplayGuard;
class LogonThrottle;

// Checks a farm logon; true exactly when the account's credentials are valid. The password is
// taken by value so that the callee wipes its copy.
class LogonVerifier {
 public:
  virtual ~LogonVerifier() = default;
  virtual bool IsLogonValid(const std::string& user, const std::string& domain,
                            std::string password) = 0;
};

// What the farm commands (BEST4, LOAD4, ADDSVR, DELSVR, DOAPP) need beyond the store: the
// client that asks the peers, the logon check and its throttle, the join check. Each lives for the
// run of the service and is safe across connection threads.
struct FarmContext {
  PeerCommandClient* peers = nullptr;
  LogonVerifier* logons = nullptr;
  LogonThrottle* throttle = nullptr;
  // The freshness and replay check of signed joins; without it every ADDSVR is refused.
  JoinReplayGuard* joins = nullptr;
  // This server's own application load; empty means the load figures of this service.
  std::function<int64_t(std::string_view argument)> own_app_load;
};

}  // namespace kavu::loadbalancer

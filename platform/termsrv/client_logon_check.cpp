#include "platform/termsrv/client_logon_check.h"

#include <string>

#include "platform/accounts/logon_pace.h"
#include "platform/accounts/logon_user.h"
#include "platform/base/clock.h"

namespace kavu::platform {

bool ClientPasswordChecks(const Machine& machine, const ClientInfo& client) {
  if (client.user.empty() || client.password.empty()) return false;
  LogonPace pace(machine, SystemClock::Instance());
  const LogonPace::Try t = pace.Begin(client.client_address, client.user);
  bool ok = false;
  if (!t.paced) {
    std::string copy;
    copy.reserve(64);
    copy.assign(client.password);
    ok = LogonUser(machine, client.user, client.domain, std::move(copy));
  }
  pace.End(t, false);
  return ok;
}

}  // namespace kavu::platform

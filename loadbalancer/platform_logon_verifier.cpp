#include "loadbalancer/platform_logon_verifier.h"

#include "platform/accounts/logon_user.h"

namespace kavu::loadbalancer {

bool PlatformLogonVerifier::IsLogonValid(const std::string& user, const std::string& domain,
                                         std::string password) {
  if (user.empty()) return false;
  return platform::LogonUser(machine_, user, domain, std::move(password));
}

}  // namespace kavu::loadbalancer

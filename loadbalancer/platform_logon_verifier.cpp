#include "loadbalancer/platform_logon_verifier.h"

#include "platform/accounts/logon_user.h"
#include "platform/accounts/password_hash.h"

namespace kavu::loadbalancer {

bool PlatformLogonVerifier::IsLogonValid(const std::string& user, const std::string& domain,
                                         std::string password) {
  bool valid = false;
  // A copy, wiped here: a short password moved on would stay behind in this string's buffer.
  if (!user.empty()) valid = platform::LogonUser(machine_, user, domain, password);
  platform::WipeSecret(password);
  return valid;
}

}  // namespace kavu::loadbalancer

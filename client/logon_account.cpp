/*
 * Reads and writes the account the client logs on to the farm with. The HKLM AlternateLogon value
 * chooses between the process's own account and a user and domain kept in HKCU, and selects which
 * hive holds the related settings.
 */
#include "client/logon_account.h"

#include "platform/protect/data_protection.h"

namespace kavu::client {

using platform::Hive;
using platform::kClientKey;

bool IsAlternateLogon(platform::Registry& registry) {
  // A missing value compares unequal to "1", so absence means the process account.
  return platform::ReadRegString(registry, Hive::kLocalMachine, kClientKey, kAlternateLogonValue) ==
         "1";
}

Hive AlternateHive(platform::Registry& registry) {
  return IsAlternateLogon(registry) ? Hive::kCurrentUser : Hive::kLocalMachine;
}

Account GetAlternateUser(platform::Registry& registry) {
  return {platform::ReadRegString(registry, Hive::kCurrentUser, kClientKey, "user").value_or(""),
          platform::ReadRegString(registry, Hive::kCurrentUser, kClientKey, "dom").value_or("")};
}

bool SetAlternateUser(platform::Registry& registry, const Account& account) {
  bool user = platform::WriteRegString(registry, Hive::kCurrentUser, kClientKey, "user",
                                       account.user) == platform::kErrorSuccess;
  bool dom = platform::WriteRegString(registry, Hive::kCurrentUser, kClientKey, "dom",
                                      account.domain) == platform::kErrorSuccess;
  // Both writes are attempted even when the first fails; true only when both succeed.
  return user && dom;
}

Account GetProcessAccount(const platform::Machine& machine) {
  return {platform::CallingUserName(), machine.name()};
}

Account GetLogonAccount(platform::Registry& registry, const platform::Machine& machine) {
  if (!IsAlternateLogon(registry)) return GetProcessAccount(machine);
  Account account = GetAlternateUser(registry);
  // A user without a domain is dropped, so callers see both empty and skip the farm.
  if (account.domain.empty()) account.user.clear();
  return account;
}

}  // namespace kavu::client

#pragma once

#include <string>

#include "platform/machine/machine.h"
#include "platform/registry/registry.h"

namespace kavu::client {

inline constexpr std::string_view kAlternateLogonValue = "AlternateLogon";

struct Account {
  std::string user;
  std::string domain;
  bool operator==(const Account&) const = default;
};

// True only for an HKLM value of exactly "1".
bool IsAlternateLogon(platform::Registry& registry);
// Where `Domain` and the credential cache live: the user's hive with alternate logon, else the
// machine's.
platform::Hive AlternateHive(platform::Registry& registry);
// HKCU `user` and `dom`; empty when missing.
Account GetAlternateUser(platform::Registry& registry);
bool SetAlternateUser(platform::Registry& registry, const Account& account);
// The calling user, in the machine's own domain (its name).
Account GetProcessAccount(const platform::Machine& machine);
// The account the client asks the farm for: the alternate user with alternate logon (no user
// without a domain), else the process's.
Account GetLogonAccount(platform::Registry& registry, const platform::Machine& machine);

}  // namespace kavu::client

/*
 * Decides which machine's account file answers for a logon's domain, checks the password there,
 * then wipes this copy of the password and logs only the domain, the user and the outcome.
 */
#include "platform/accounts/logon_user.h"

#include <optional>

#include "platform/accounts/account_store.h"
#include "platform/accounts/domain_store.h"
#include "platform/accounts/machine_lookup.h"
#include "platform/accounts/password_hash.h"
#include "platform/base/debug_log.h"
#include "platform/base/text.h"

namespace kavu::platform {
namespace {

// The machine whose accounts answer for `domain`, seen from `machine`.
std::optional<Machine> AccountMachineFor(const Machine& machine, std::string_view domain) {
  // Local names are tested before the joined domain, so a domain named like the machine itself
  // goes to the machine's own accounts.
  if (domain.empty() || domain == "." || EqualsNoCase(domain, machine.name())) return machine;
  const std::string& joined = machine.config().domain;
  // Any other domain gives nullopt even when a file for it exists beside this machine.
  if (joined.empty() || !EqualsNoCase(joined, domain)) return std::nullopt;
  std::optional<DomainRecord> record = DomainStore(machine).Read(joined);
  if (!record) return std::nullopt;
  // nullopt when no root beside this one carries the controller's name.
  return FindMachineBeside(machine, record->controller);
}

}  // namespace

bool LogonUser(const Machine& machine, std::string_view user, std::string_view domain,
               std::string password) {
  bool ok = false;
  std::optional<Machine> accounts = AccountMachineFor(machine, domain);
  if (accounts) {
    ok = AccountStore(*accounts).CheckPassword(user, password);
  } else {
    DebugLog("accounts", "logon: no account authority for domain " + std::string(domain));
  }
  // The wipe runs whether or not an account machine was found.
  WipeSecret(password);
  DebugLog("accounts", "logon " + std::string(domain) + "\\" + std::string(user) +
                           (ok ? " accepted" : " refused"));
  return ok;
}

}  // namespace kavu::platform

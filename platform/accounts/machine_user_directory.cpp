/*
 * Answers directory questions from files. It reads the domain named in machine.conf, the domain
 * records through DomainStore, and the account files of machines found beside this one by
 * FindMachineBeside. Each call reads the files afresh; nothing is cached between calls.
 */
#include "platform/accounts/machine_user_directory.h"

#include "platform/accounts/account_store.h"
#include "platform/accounts/domain_store.h"
#include "platform/accounts/machine_lookup.h"
#include "platform/base/text.h"

namespace kavu::platform {

std::string MachineUserDirectory::ComputerName() const { return machine_.name(); }

std::optional<std::string> MachineUserDirectory::PrimaryDomainController() const {
  const std::string& domain = machine_.config().domain;
  if (domain.empty()) return std::nullopt;
  // Returns the controller in UNC form, for example "\\DC1". It is nullopt when the domain file
  // cannot be read.
  return DomainControllerOf(domain);
}

std::optional<std::string> MachineUserDirectory::DomainControllerOf(std::string_view domain) const {
  std::optional<DomainRecord> record = DomainStore(machine_).Read(domain);
  if (!record) return std::nullopt;
  return "\\\\" + record->controller;
}

std::optional<std::vector<std::string>> MachineUserDirectory::LocalGroupsOf(
    std::string_view computer, std::string_view user) const {
  // Any computer beside this one can be asked, not only this machine.
  std::optional<Machine> target = FindMachineBeside(machine_, computer);
  if (!target) return std::nullopt;
  std::optional<AccountDatabase> db = AccountStore(*target).Read();
  // An unknown user gives nullopt rather than an empty list, so callers can tell the two cases
  // apart.
  if (!db || db->FindUser(user) == nullptr) return std::nullopt;
  return db->GroupsOf(user);
}

std::optional<std::vector<std::string>> MachineUserDirectory::GlobalGroupsOf(
    std::string_view controller, std::string_view domain, std::string_view user) const {
  std::optional<DomainRecord> record = DomainStore(machine_).Read(domain);
  if (!record) return std::nullopt;
  // Only the domain's own controller answers for it.
  std::string_view asked = controller;
  while (!asked.empty() && asked.front() == '\\') asked.remove_prefix(1);
  // The controller may come with or without leading backslashes, as DomainControllerOf gives it,
  // and compares without case.
  if (!EqualsNoCase(asked, record->controller)) return std::nullopt;
  std::optional<Machine> dc = FindMachineBeside(machine_, record->controller);
  if (!dc) return std::nullopt;
  std::optional<AccountDatabase> db = AccountStore(*dc).Read();
  // The user must have an account on the controller, but membership itself comes from the domain
  // file's global groups.
  if (!db || db->FindUser(user) == nullptr) return std::nullopt;
  return record->GroupsOf(user);
}

}  // namespace kavu::platform

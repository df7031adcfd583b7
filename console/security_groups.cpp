#include "console/security_groups.h"

#include "platform/accounts/account_store.h"
#include "platform/accounts/domain_store.h"
#include "platform/accounts/machine_lookup.h"
#include "shared/nt_group_tools.h"

namespace kavu::pellow {

SecurityGroups LoadSecurityGroups(const platform::Machine& machine, platform::Registry& registry) {
  SecurityGroups found;
  found.groups.emplace_back(kEveryoneGroup);
  std::optional<platform::Machine> computer = machine;
  const std::string& domain = machine.config().domain;
  if (!domain.empty()) {
    if (auto record = platform::DomainStore(machine).Read(domain)) {
      found.controller = platform::ReadRegString(registry, platform::Hive::kLocalMachine,
                                                 platform::kLocalParamsKey, "AlternateDC")
                             .value_or("");
      if (found.controller.empty()) found.controller = record->controller;
      for (const platform::GlobalGroup& group : record->groups) {
        found.groups.push_back(DomainGroupName(domain, group.name));
      }
      computer = platform::FindMachineBeside(machine, found.controller);
    }
  }
  if (computer) {
    if (auto accounts = platform::AccountStore(*computer).Read()) {
      for (const platform::LocalGroup& group : accounts->groups) {
        found.groups.push_back(BuiltinGroupName(group.name));
      }
    }
  }
  return found;
}

}  // namespace kavu::pellow

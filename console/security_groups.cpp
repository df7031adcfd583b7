/*
 * Collects the group names the editor offers and the domain controller shown in the status bar.
 * The list starts with "Everyone", then gets the domain's global groups, then the local groups of
 * one computer. LoadDomainGroups must run before LoadLocalGroups, because it chooses which
 * computer's local groups are read. Anything that cannot be read adds nothing.
 */
#include "console/security_groups.h"

#include "platform/accounts/account_store.h"
#include "platform/accounts/domain_store.h"
#include "platform/accounts/machine_lookup.h"
#include "shared/nt_group_tools.h"

namespace kavu::pellow {

SecurityGroupLoader::SecurityGroupLoader(const platform::Machine& machine,
                                         platform::Registry& registry)
    : machine_(machine), registry_(registry), computer_(machine) {
  // "Everyone" always comes first, even when nothing else can be read.
  found_.groups.emplace_back(kEveryoneGroup);
}

void SecurityGroupLoader::LoadDomainGroups() {
  const std::string& domain = machine_.config().domain;
  if (domain.empty()) return;
  auto record = platform::DomainStore(machine_).Read(domain);
  if (!record) return;
  // A non-empty AlternateDC under LocalParams overrides the controller named in the domain record.
  found_.controller = platform::ReadRegString(registry_, platform::Hive::kLocalMachine,
                                              platform::kLocalParamsKey, "AlternateDC")
                          .value_or("");
  if (found_.controller.empty()) found_.controller = record->controller;
  for (const platform::GlobalGroup& group : record->groups) {
    found_.groups.push_back(DomainGroupName(domain, group.name));
  }
  // From here on, local groups come from the machine found beside the controller; when none is
  // found, LoadLocalGroups adds nothing.
  computer_ = platform::FindMachineBeside(machine_, found_.controller);
}

void SecurityGroupLoader::LoadLocalGroups() {
  if (!computer_) return;
  if (auto accounts = platform::AccountStore(*computer_).Read()) {
    for (const platform::LocalGroup& group : accounts->groups) {
      found_.groups.push_back(BuiltinGroupName(group.name));
    }
  }
}

SecurityGroups LoadSecurityGroups(const platform::Machine& machine, platform::Registry& registry) {
  SecurityGroupLoader loader(machine, registry);
  loader.LoadDomainGroups();
  loader.LoadLocalGroups();
  // Domain groups are loaded before local ones, because that step chooses the computer the local
  // groups come from.
  return loader.found();
}

}  // namespace kavu::pellow

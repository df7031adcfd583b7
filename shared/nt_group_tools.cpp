/*
 * Builds a user's group names from a UserDirectory, prefixing local groups with BUILTIN- and
 * domain groups with the upper-cased domain, and names the domain controller. The overloads
 * without a directory build a MachineUserDirectory over the machine from the environment and fall
 * back to an empty list or kNoDomainController when there is none.
 */
#include "shared/nt_group_tools.h"

#include <optional>

#include "platform/accounts/machine_user_directory.h"
#include "platform/base/text.h"
#include "platform/machine/machine.h"

namespace kavu {

std::string BuiltinGroupName(std::string_view group) { return "BUILTIN-" + std::string(group); }

std::string DomainGroupName(std::string_view domain, std::string_view group) {
  // For example domain "corp" and group "Admins" give "CORP-Admins".
  return platform::ToUpperAscii(domain) + "-" + std::string(group);
}

void GetUserGroups(const platform::UserDirectory& directory, const std::string& user,
                   const std::string& domain, bool local_mode, std::vector<std::string>& list) {
  // Cleared first, so a caller's earlier entries never survive, even when every lookup fails.
  list.clear();
  if (local_mode) {
    if (auto local = directory.LocalGroupsOf(directory.ComputerName(), user)) {
      for (const std::string& g : *local) list.push_back(BuiltinGroupName(g));
    }
    return;
  }
  // Both lookups go to the domain's controller; without one neither can answer.
  std::optional<std::string> controller = directory.DomainControllerOf(domain);
  // Without a controller the list stays empty in domain mode.
  if (!controller) return;
  if (auto global = directory.GlobalGroupsOf(*controller, domain, user)) {
    for (const std::string& g : *global) list.push_back(DomainGroupName(domain, g));
  }
  if (auto local = directory.LocalGroupsOf(*controller, user)) {
    for (const std::string& g : *local) list.push_back(BuiltinGroupName(g));
  }
}

std::string GetDomainControllerName(const platform::UserDirectory& directory) {
  std::optional<std::string> name = directory.PrimaryDomainController();
  return name ? *name : std::string(kNoDomainController);
}

void GetUserGroups(const std::string& user, const std::string& domain, bool local_mode,
                   std::vector<std::string>& list) {
  list.clear();
  std::optional<platform::Machine> machine = platform::Machine::FromEnvironment();
  if (!machine) return;
  GetUserGroups(platform::MachineUserDirectory(*machine), user, domain, local_mode, list);
}

std::string GetDomainControllerName() {
  std::optional<platform::Machine> machine = platform::Machine::FromEnvironment();
  if (!machine) return std::string(kNoDomainController);
  return GetDomainControllerName(platform::MachineUserDirectory(*machine));
}

}  // namespace kavu

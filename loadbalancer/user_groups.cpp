/*
 * Adapts the machine's user directory to the GroupDirectory interface: each call goes straight to
 * the shared group tools with its arguments unchanged, and groups must not be null.
 */
#include "loadbalancer/user_groups.h"

#include "shared/nt_group_tools.h"

namespace kavu::loadbalancer {

std::string MachineGroupDirectory::GetDomainControllerName() {
  return kavu::GetDomainControllerName(directory_);
}

void MachineGroupDirectory::GetUserGroups(const std::string& user, const std::string& domain,
                                          bool local_mode, std::vector<std::string>* groups) {
  kavu::GetUserGroups(directory_, user, domain, local_mode, *groups);
}

}  // namespace kavu::loadbalancer

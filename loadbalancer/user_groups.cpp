#include "loadbalancer/user_groups.h"

namespace kavu::loadbalancer {

// Placeholder until the group lookup unit lands: no domain and no groups, so users see the
// applications published to Everyone.
std::string MachineGroupDirectory::GetDomainControllerName() { return kNoDomainController; }

void MachineGroupDirectory::GetUserGroups(const std::string&, const std::string&, bool,
                                          std::vector<std::string>* groups) {
  groups->clear();
}

}  // namespace kavu::loadbalancer

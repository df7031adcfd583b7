#pragma once

#include "loadbalancer/command_context.h"

namespace kavu::loadbalancer {

// The group lookups the service uses on its machine.
class MachineGroupDirectory final : public GroupDirectory {
 public:
  std::string GetDomainControllerName() override;
  void GetUserGroups(const std::string& user, const std::string& domain, bool local_mode,
                     std::vector<std::string>* groups) override;
};

}  // namespace kavu::loadbalancer

/*
 * Declares a GroupDirectory that owns one MachineUserDirectory built from the given Machine and
 * answers both lookups through it. The two overrides are its only behaviour, and each forwards one
 * call.
 */
#pragma once

#include "loadbalancer/command_context.h"
#include "platform/accounts/machine_user_directory.h"

namespace kavu::loadbalancer {

// The group lookups of this machine's accounts and domain.
class MachineGroupDirectory final : public GroupDirectory {
 public:
  explicit MachineGroupDirectory(const platform::Machine& machine) : directory_(machine) {}
  std::string GetDomainControllerName() override;
  void GetUserGroups(const std::string& user, const std::string& domain, bool local_mode,
                     std::vector<std::string>* groups) override;

 private:
  platform::MachineUserDirectory directory_;
};

}  // namespace kavu::loadbalancer

#pragma once

#include "platform/accounts/user_directory.h"
#include "platform/machine/machine.h"

namespace kavu::platform {

// The directory of an emulated machine: its own account file, the domain file its machine.conf
// names and the account files of the machines beside it. A computer or controller is reachable
// when a machine root of that name lies beside this one.
class MachineUserDirectory final : public UserDirectory {
 public:
  explicit MachineUserDirectory(Machine machine) : machine_(std::move(machine)) {}

  std::string ComputerName() const override;
  std::optional<std::string> PrimaryDomainController() const override;
  std::optional<std::string> DomainControllerOf(std::string_view domain) const override;
  std::optional<std::vector<std::string>> LocalGroupsOf(std::string_view computer,
                                                        std::string_view user) const override;
  std::optional<std::vector<std::string>> GlobalGroupsOf(std::string_view controller,
                                                         std::string_view domain,
                                                         std::string_view user) const override;

 private:
  Machine machine_;
};

}  // namespace kavu::platform

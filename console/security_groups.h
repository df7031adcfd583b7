#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/registry/registry.h"

namespace kavu::pellow {

// The groups the editor offers and the domain controller the status bar shows.
struct SecurityGroups {
  std::vector<std::string> groups;  // "Everyone", the domain's groups, then the local groups
  std::string controller;           // empty outside a domain
};

// Reads the groups in the two steps of the console's start: the domain's global groups from its
// controller (LocalParams AlternateDC when set), then the local groups of that controller, or of
// this machine outside a domain. What cannot be read adds nothing.
class SecurityGroupLoader {
 public:
  SecurityGroupLoader(const platform::Machine& machine, platform::Registry& registry);
  void LoadDomainGroups();
  void LoadLocalGroups();
  const SecurityGroups& found() const { return found_; }

 private:
  const platform::Machine& machine_;
  platform::Registry& registry_;
  SecurityGroups found_;
  // The computer whose local groups are read: this one until a controller is found.
  std::optional<platform::Machine> computer_;
};

SecurityGroups LoadSecurityGroups(const platform::Machine& machine, platform::Registry& registry);

}  // namespace kavu::pellow

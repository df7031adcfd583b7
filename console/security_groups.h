#pragma once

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

// Reads the domain's global groups from its controller (LocalParams AlternateDC when set) and
// the local groups of that controller, or of this machine outside a domain. What cannot be
// read adds nothing.
SecurityGroups LoadSecurityGroups(const platform::Machine& machine, platform::Registry& registry);

}  // namespace kavu::pellow

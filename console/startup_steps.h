#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "console/security_groups.h"

namespace kavu::pellow {

// How the start-up window follows the console's start: its progress line, and a wait that
// blocks the start and lets the window paint.
struct StartupProgress {
  std::function<void(const std::string& text)> show;
  std::function<void(std::chrono::milliseconds)> wait;
};

// The four timed steps of the start: domain membership, the domain's groups, the local groups,
// then the console's own lists. The groups are read between the steps that name them.
SecurityGroups RunStartupSteps(const platform::Machine& machine, platform::Registry& registry,
                               const StartupProgress& progress);

}  // namespace kavu::pellow

/*
 * Runs start-up in a fixed order. Each step shows its caption and waits so the window can paint
 * before any work begins. Domain groups load before local ones, and the loader's collected groups
 * are returned.
 */
#include "console/startup_steps.h"

namespace kavu::pellow {

using std::chrono::milliseconds;

SecurityGroups RunStartupSteps(const platform::Machine& machine, platform::Registry& registry,
                               const StartupProgress& progress) {
  SecurityGroupLoader loader(machine, registry);
  progress.show("Checking Domain Membership");
  progress.wait(milliseconds(250));
  progress.show("Loading Domain Security Groups");
  progress.wait(milliseconds(100));
  loader.LoadDomainGroups();
  progress.show("Loading Local Security Groups");
  progress.wait(milliseconds(100));
  loader.LoadLocalGroups();
  progress.show("Assigning Internal Memory Structures");
  progress.wait(milliseconds(100));
  return loader.found();
}

}  // namespace kavu::pellow

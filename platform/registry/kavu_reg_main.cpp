// kavu-reg: the administrator's view of a machine's registry (KAVU_ROOT).
#include <iostream>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/registry/reg_tool.h"
#include "platform/registry/registry_sqlite.h"

int main(int argc, char** argv) {
  // The program name is dropped, so args[0] is the command and args[1] the hive. Fewer than three
  // words print the usage and exit 2 before the machine is looked up.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) return kavu::platform::RegToolUsage(std::cerr);
  std::string error;
  auto machine = kavu::platform::Machine::FromEnvironment(&error);
  if (!machine) {
    std::cerr << "kavu-reg: " << error << "\n";
    return 1;
  }
  kavu::platform::SqliteRegistry registry(*machine);
  // Only the access-denied message uses this, naming the machine and the owner of its root folder.
  std::string administrator = "the administrator of " + machine->name() + " (the owner of " +
                              machine->root().string() + ")";
  return kavu::platform::RunRegTool(args, registry, std::cout, std::cerr, administrator);
}

// kavu-farmkey: shows, makes and sets the farm key of a machine (--root DIR or KAVU_ROOT).
#include <iostream>
#include <string>
#include <vector>

#include "platform/base/process_secrets.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry_sqlite.h"
#include "shared/tools/farm_key_tool.h"

int main(int argc, char** argv) {
  // It holds the farm's key.
  kavu::platform::MakeProcessUndumpable();
  std::vector<std::string> args(argv + 1, argv + argc);
  int exit_code = 0;
  auto machine = kavu::platform::OpenToolMachine(
      &args, "kavu-farmkey", "usage: kavu-farmkey [--root DIR] (show | make | set (HEX | -))\n",
      std::cerr, &exit_code);
  if (!machine) return exit_code;
  kavu::platform::SqliteRegistry registry(*machine);
  return kavu::RunFarmKeyTool(args, *machine, registry, std::cin, std::cout, std::cerr);
}

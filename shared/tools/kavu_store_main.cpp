// kavu-store: reads and writes the files of a configuration store.
#include <iostream>
#include <string>
#include <vector>

#include "shared/tools/store_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kavu::RunStoreTool(args, std::cin, std::cout, std::cerr);
}

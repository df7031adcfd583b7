// kavu-sc: installs, removes, starts, stops and queries the services of a machine.
#include <iostream>
#include <string>
#include <vector>

#include "platform/services/kavu_sc.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kavu::platform::RunKavuSc(args, std::cout, std::cerr);
}

#include "platform/services/service_program.h"

#include <cstdio>

namespace kavu::platform {

int RunServiceProgram(int argc, char** argv, const ServiceDefinition& def) {
  (void)argc;
  std::fprintf(stderr, "usage: %s /INSTALL | /UNINSTALL (service %s)\n",
               argc > 0 ? argv[0] : "service", def.name.c_str());
  return 2;
}

}  // namespace kavu::platform

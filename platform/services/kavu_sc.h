#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kavu::platform {

// The administrator's command line for the service control manager of a machine (the one of
// KAVU_ROOT unless --root names another). `args` are the arguments after the program name.
// Returns the exit code: 0 done, 1 refused or failed, 2 bad usage.
int RunKavuSc(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kavu::platform

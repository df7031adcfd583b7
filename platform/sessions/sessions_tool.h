#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kavu::platform {

// kavu-sessions: the administrator's command line for a machine's session table.
//   kavu-sessions [--root DIR] list
//   kavu-sessions [--root DIR] add ID [--state S] [--user U] [--domain D] [--client-name N]
//                 [--client-address A] [--program P] [--directory W]
//   kavu-sessions [--root DIR] set-state ID STATE
//   kavu-sessions [--root DIR] remove ID
// The machine is KAVU_ROOT unless --root names one. Returns the exit code.
int RunSessionsTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace kavu::platform

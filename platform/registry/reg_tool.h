#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace kavu::platform {

// kavu-reg, the administrator's view of a machine's registry:
//   query HIVE KEY [VALUE]   the value, or the key's subkeys and values
//   set HIVE KEY VALUE (sz TEXT | dword N | multi S...)   creates the key when missing
//   delete HIVE KEY [VALUE]  the value, or the key with everything below it
// HIVE is HKLM, HKCU or HKCR. Returns the exit code: 0 done, 1 the registry refused, 2 usage.
int RunRegTool(const std::vector<std::string>& args, Registry& registry, std::ostream& out,
               std::ostream& err);

// The usage text, for the program to print when it has no machine to open.
int RegToolUsage(std::ostream& err);

}  // namespace kavu::platform

#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace kavu::platform {

// kavu-reg, the administrator's view of a machine's registry:
//   query HIVE KEY [VALUE]   the value, or the key's subkeys and values
//   set HIVE KEY VALUE (sz TEXT | dword N | multi S...)   creates the key when missing
//   delete HIVE KEY [VALUE]  the value, or the key with everything below it
// HIVE is HKLM, HKCU or HKCR. Returns one of the exit codes below and says on `err` which
// failure it met; `administrator` names who may change the machine's hives.
inline constexpr int kRegToolNotFound = 1;
inline constexpr int kRegToolUsage = 2;
inline constexpr int kRegToolAccessDenied = 3;
inline constexpr int kRegToolBusy = 4;
inline constexpr int kRegToolInvalidName = 5;
inline constexpr int kRegToolFailed = 6;
int RunRegTool(const std::vector<std::string>& args, Registry& registry, std::ostream& out,
               std::ostream& err, std::string_view administrator = {});

// The usage text, for the program to print when it has no machine to open.
int RegToolUsage(std::ostream& err);

}  // namespace kavu::platform

#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/registry/registry.h"

namespace kavu {

// kavu-farmkey, the administrator's command for this server's farm key:
//   show       the key as 64 hex digits
//   make       a new random key, for the first server of a farm (refused when one is set)
//   set HEX    the key of the farm this server joins; "-" reads it from standard input
// Exit codes: 0 done, 1 failed (no key to show, one to keep, a bad key), 2 usage, 3 access
// denied (only the machine's administrator may use it).
int RunFarmKeyTool(const std::vector<std::string>& args, const platform::Machine& machine,
                   platform::Registry& registry, std::istream& in, std::ostream& out,
                   std::ostream& err);

}  // namespace kavu

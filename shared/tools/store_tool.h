#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kavu {

// The administrator's command line over a configuration store (see Usage in the .cpp).
// Returns the process exit code: 0 done, 1 the store refused, 2 bad usage, 3 access denied
// (the user may not read, or for a change write, the store).
int RunStoreTool(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                 std::ostream& err);

}  // namespace kavu

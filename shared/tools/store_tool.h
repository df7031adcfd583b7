#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kavu {

// The administrator's command line over a configuration store (see Usage in the .cpp).
// Returns the process exit code: 0 done, 1 the store refused, 2 bad usage.
int RunStoreTool(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                 std::ostream& err);

}  // namespace kavu

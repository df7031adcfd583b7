#include "loadbalancer/load_figures.h"

namespace kavu::loadbalancer {

// Placeholder until the load measurement lands: both figures answer as a failed calculation.
int64_t GetServerLoad(const CommandContext&) { return 1; }

int64_t GetAppLoad(const CommandContext&, std::string_view) { return 2; }

}  // namespace kavu::loadbalancer

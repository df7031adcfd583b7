#include "loadbalancer/best_server.h"

namespace kavu::loadbalancer {

// Placeholder until the best-server choice lands: no server can be named.
void GetBestServerFor(const CommandContext&, std::string_view, std::string& reply) {
  reply = "*NONE*";
}

}  // namespace kavu::loadbalancer

#include "loadbalancer/peer_load.h"

namespace kavu::loadbalancer {

// Placeholder until the peer client lands: answers as for a server that cannot be reached.
void GetRemoteServerLoad(const CommandContext&, std::string_view, std::string& reply) {
  reply.clear();
}

}  // namespace kavu::loadbalancer

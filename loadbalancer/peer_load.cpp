/*
 * Answers LOAD4 by asking a peer for its server load, but only a peer named in the store's server
 * list or alternate names; for any other name, an empty name or no peer client the reply stays
 * empty.
 */
#include "loadbalancer/peer_load.h"

#include "loadbalancer/farm_context.h"
#include "shared/farm_files.h"
#include "shared/peer_command_client.h"

namespace kavu::loadbalancer {

namespace {

bool IsListedServer(const CommandContext& ctx, std::string_view server) {
  return FindServer(ReadServerList(ctx.store_path), server) ||
         FindServer(ReadAlternateNames(ctx.store_path), server);
}

}  // namespace

void GetRemoteServerLoad(const CommandContext& ctx, std::string_view server, std::string& reply) {
  reply.clear();
  if (server.empty() || ctx.farm == nullptr || ctx.farm->peers == nullptr) return;
  if (!IsListedServer(ctx, server)) {
    ctx.Log("LOAD4 for a server not in the farm lists - " + std::string(server));
    return;
  }
  reply = ctx.farm->peers->GetRemoteServerLoad(server);
}

}  // namespace kavu::loadbalancer

#include "loadbalancer/peer_load.h"

#include <algorithm>
#include <vector>

#include "loadbalancer/farm_context.h"
#include "platform/base/text.h"
#include "shared/db_file_container.h"
#include "shared/peer_command_client.h"

namespace kavu::loadbalancer {

namespace {

bool IsListedServer(const CommandContext& ctx, std::string_view server) {
  for (const char* file : {"BRAX_SVR.TXT", "ALTERNATE_SVR.TXT"}) {
    std::vector<std::string> lines;
    ReadContainerFileOrThrow(ctx.store_path, file, &lines);
    if (std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
          return platform::EqualsNoCase(line, server);
        })) {
      return true;
    }
  }
  return false;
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

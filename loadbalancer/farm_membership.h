#pragma once

#include <string>
#include <string_view>

#include "loadbalancer/command_context.h"

namespace kavu::loadbalancer {

// "ADDSVR" and "DELSVR" (the name is the rest of the line as it stands): "OK" or "NOK".
// They need the connection's peer address and this server's own address, both in `ctx`.
void AddServer(const CommandContext& ctx, std::string_view name, std::string& reply);
void DelServer(const CommandContext& ctx, std::string_view name, std::string& reply);
// "DOAPP" (the scrambled payload): "1" when the logon is valid, "0" otherwise. The payload must
// never reach the log.
void VerifyUser(const CommandContext& ctx, std::string_view payload, std::string& reply);

}  // namespace kavu::loadbalancer

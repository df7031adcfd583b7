#pragma once

#include <string>
#include <string_view>

#include "loadbalancer/command_context.h"

namespace kavu::loadbalancer {

// "LOAD4": the server load of the named server (the line after "LOAD4"), as its reply text;
// empty when the server cannot be reached. Only a server listed in BRAX_SVR.TXT or
// ALTERNATE_SVR.TXT is asked; any other name answers as an unreachable one, so that the
// command cannot make this server reach out to an address of the sender's choosing.
void GetRemoteServerLoad(const CommandContext& ctx, std::string_view server, std::string& reply);

}  // namespace kavu::loadbalancer

#pragma once

#include <string>
#include <string_view>

#include "loadbalancer/command_context.h"

namespace kavu::loadbalancer {

// "LOAD4": the server load of the named server (the line after "LOAD4"), as its reply text;
// empty when the server cannot be reached. Text already in `reply` when it throws is sent.
void GetRemoteServerLoad(const CommandContext& ctx, std::string_view server, std::string& reply);

}  // namespace kavu::loadbalancer

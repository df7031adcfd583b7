#pragma once

#include <string>
#include <string_view>

#include "loadbalancer/command_context.h"

namespace kavu::loadbalancer {

// "BEST4": the argument is an application reference, "|" and the account; the reply is the
// chosen server line or "*NONE*". Text already in `reply` when it throws is sent.
void GetBestServerFor(const CommandContext& ctx, std::string_view argument, std::string& reply);

}  // namespace kavu::loadbalancer

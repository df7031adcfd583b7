#pragma once

#include <cstdint>
#include <string_view>

#include "loadbalancer/command_context.h"

namespace kavu::loadbalancer {

// The two load figures. Each returns the load as a whole number; the dispatcher writes it in
// decimal. A calculation that fails gives 1 for the server load and 2 for the application load.
// They may throw; the dispatcher then answers with an empty reply.

// "SRVLOAD".
int64_t GetServerLoad(const CommandContext& ctx);
// Every line the dispatcher does not recognise: an application reference, optionally "|" and
// the asking account (DOMAIN\USER).
int64_t GetAppLoad(const CommandContext& ctx, std::string_view argument);

}  // namespace kavu::loadbalancer

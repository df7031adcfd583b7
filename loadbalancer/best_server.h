#pragma once

#include <string>
#include <string_view>

#include "loadbalancer/command_context.h"

namespace kavu::loadbalancer {

// "BEST4": the argument is an application reference, "|" and the account; the reply is the
// chosen server line or "*NONE*". Text already in `reply` when it throws is sent.
void GetBestServerFor(const CommandContext& ctx, std::string_view argument, std::string& reply);

// Whether line 1 (counted from 0) of the application's SL_<reference>.SCD is exactly "1".
bool NeedsSsl(const CommandContext& ctx, std::string_view reference);

// The line with its server field replaced by the server's alternate name, when it has one.
std::string LookupAlternateServer(const CommandContext& ctx, const std::string& line);

// The text of the HKLM LocalParams value `name`; the relay's own default port when the key or
// the value is missing, an empty text when the value is empty.
std::string ReadSslPort(const CommandContext& ctx, std::string_view name);

}  // namespace kavu::loadbalancer

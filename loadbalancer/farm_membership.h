#pragma once

#include <string>
#include <string_view>

#include "loadbalancer/command_context.h"

namespace kavu::loadbalancer {

// "ADDSVR" and "DELSVR": "OK" or "NOK". ADDSVR carries name "|" time "|" MAC (shared/farm_key.h)
// and is taken only with a MAC of this server's farm key, a time within five minutes of its
// clock, a MAC not seen before, and from the address the name resolves to or from this machine
// itself. DELSVR (the name is the rest of the line as it stands) is taken only from this machine
// or from the address of a listed server. The list and the counter are each replaced in one
// store transaction, under one lock for both; no name is resolved while it is held.
void AddServer(const CommandContext& ctx, std::string_view argument, std::string& reply);
void DelServer(const CommandContext& ctx, std::string_view name, std::string& reply);
// "DOAPP" (the scrambled payload): "1" when the logon is valid, "0" otherwise. The payload and
// the password never reach the log; the password is wiped after the check. A sender with too
// many failed checks gets "0" without a check; an account with too many waits its turn, and a
// check over the cap of checks at once waits for a place (LogonThrottle).
void VerifyUser(const CommandContext& ctx, std::string_view payload, std::string& reply);

}  // namespace kavu::loadbalancer

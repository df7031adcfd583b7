#pragma once

#include <string>
#include <string_view>

#include "loadbalancer/command_context.h"

namespace kavu::loadbalancer {

// "ADDSVR" and "DELSVR" (the name is the rest of the line as it stands): "OK" or "NOK".
// ADDSVR is taken only from the address the name resolves to or from this machine itself;
// DELSVR only from this machine or from the address of a listed server. The list and the
// counter are each replaced in one store transaction, under one lock for both.
void AddServer(const CommandContext& ctx, std::string_view name, std::string& reply);
void DelServer(const CommandContext& ctx, std::string_view name, std::string& reply);
// "DOAPP" (the scrambled payload): "1" when the logon is valid, "0" otherwise. The payload and
// the password never reach the log; the password is wiped after the check. A sender with too
// many failed checks gets "0" without a check for a while.
void VerifyUser(const CommandContext& ctx, std::string_view payload, std::string& reply);

}  // namespace kavu::loadbalancer

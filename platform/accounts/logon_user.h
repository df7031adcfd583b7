#pragma once

#include <string>
#include <string_view>

#include "platform/machine/machine.h"

namespace kavu::platform {

// Verifies a logon on `machine`. An empty domain, "." or the machine's own name asks the
// machine's accounts; the domain that machine.conf names asks the accounts of that domain's
// controller; any other domain fails. Names compare without case. The password is taken by
// value so that this copy is wiped before returning; pass it with std::move to leave no copy
// behind. Nothing of the password is logged.
bool LogonUser(const Machine& machine, std::string_view user, std::string_view domain,
               std::string password);

}  // namespace kavu::platform

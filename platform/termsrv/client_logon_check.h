#pragma once

#include "platform/machine/machine.h"
#include "platform/termsrv/client_info.h"

namespace kavu::platform {

// Whether the user, domain and password of Client Info log on, checked as the standard logon
// library checks them (the accounts of the machine or its domain) and at the machine's logon
// pace: a try that the pace would hold back is not made (false), and asking takes no place in
// the pace's schedule. Only for the terminal server's own use, so that the desktop of a checked
// user can start early; the logon itself is still the logon library's, whose check of the same
// credentials is the one counted: this one counts no failure and its outcome is never shown to
// the client.
bool ClientPasswordChecks(const Machine& machine, const ClientInfo& client);

}  // namespace kavu::platform

#pragma once

#include <sys/types.h>

#include <string_view>

#include "platform/machine/machine.h"

namespace kavu::platform {

// The uid the programs of a session of `user` (of `domain`) run under, which is the uid its
// channels and session calls are kept to. A server that is not root runs every session under
// its own uid; else the account's own (IdentityOf), and without one the server's own uid.
uid_t SessionUserUid(const Machine& machine, std::string_view user, std::string_view domain);

// Whether a process of `uid` administers `machine`: root, the owner of the machine's root, or
// the uid of an account in the machine's Administrators group.
bool IsMachineAdministrator(const Machine& machine, uid_t uid);

}  // namespace kavu::platform

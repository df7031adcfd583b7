#pragma once

#include <string>

#include "platform/accounts/account_store.h"
#include "platform/machine/machine.h"

namespace kavu::platform {

// The passwd file of an emulated machine's accounts: one line per account with an identity,
// "name:x:uid:gid:name:profile:/bin/sh", in the account file's order.
std::string PasswdText(const Machine& machine, const AccountDatabase& db);

// Its group file: the machine's users group (kAuthenticatedUsers, the first id of the range,
// every account a member), then each account's own group, then the local groups with their
// members (kAuthenticatedUsers among them stands for every account).
std::string GroupText(const Machine& machine, const AccountDatabase& db);

// Replaces both files (mode 0644) by rename, so a reader sees the old or the new one.
bool WriteIdentityFiles(const Machine& machine, const AccountDatabase& db,
                        std::string* error = nullptr);

}  // namespace kavu::platform

#pragma once

#include <string>
#include <vector>

#include "platform/machine/machine.h"

namespace kavu::session {

// The environment of a program started for the session's user: the user's identity (HOME,
// USER, LOGNAME, HOMEDRIVE, HOMEPATH, APPDATA, USERNAME, DOMAINNAME) from the account and its
// profile folder first, then every other entry of `own` (the handler's environment) in its
// order, without the handler's own identity entries.
std::vector<std::string> UserEnvironment(const std::vector<std::string>& own,
                                         const std::string& user, const std::string& domain,
                                         const std::string& profile);

// Logs `user` on through the machine's accounts and starts `command_line` in the session as
// that user: an argument vector with no shell, on the caller's desktop (its DISPLAY and
// session), in `directory` when it names a folder of the machine. True when it was started.
// The password copy is wiped before returning.
bool RunAs(const platform::Machine& machine, const std::string& user, const std::string& domain,
           std::string password, const std::string& command_line, const std::string& directory);

}  // namespace kavu::session

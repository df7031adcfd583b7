#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accounts/account_identity.h"
#include "platform/machine/machine.h"

namespace kavu::platform {

// Splits a command line into its arguments as Windows programs do: blanks separate, double
// quotes group, a backslash escapes a quote.
std::vector<std::string> SplitCommandLine(std::string_view line);

// The argument vector of a command line as a client gives it: the program is a path of the
// machine (Windows or Unix form, see Machine::MapPath) or a bare name found in the standard
// program folders, never in the current directory. nullopt with `error` set otherwise.
std::optional<std::vector<std::string>> ResolveCommandLine(const Machine& machine,
                                                           const std::string& command_line,
                                                           std::string* error);

// The folder a session's program starts in: the client's working directory when it names one
// that exists, else the user's profile folder (made when missing).
std::filesystem::path SessionWorkingDirectory(const Machine& machine, const std::string& user,
                                              const std::string& requested);

// Who the programs of a logged-on `user` run as, with the profile folder made theirs. A root
// caller answers the account's identity and nullopt (with `error`) when it has none; a caller
// that is not root cannot start programs as anyone else, so its programs run as itself: the
// identity is then the caller's own, with the account's name and profile.
std::optional<AccountIdentity> SessionUserIdentity(const Machine& machine, const std::string& user,
                                                   std::string* error);

// The file with the cookie of session `session_id`'s Default desktop for its user (the
// XAUTHORITY of its programs), in a folder of the user's own.
std::filesystem::path SessionUserXAuthority(const Machine& machine, uint32_t session_id);

// The environment a logged-on user's programs start with in a session, made afresh: the
// machine, the session, the desktop's DISPLAY and
// the user's cookie of it (XAUTHORITY), a fixed PATH, the user's HOME, USER, LOGNAME and
// SHELL, the machine's names through nss-wrapper, and the locale and debug settings of the
// caller.
std::vector<std::string> SessionUserEnvironment(const Machine& machine, uint32_t session_id,
                                                const std::string& display,
                                                const AccountIdentity& identity,
                                                const std::string& domain);

}  // namespace kavu::platform

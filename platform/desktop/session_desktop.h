#pragma once

#include <string>
#include <string_view>

#include "platform/machine/machine.h"

namespace kavu::platform {

// The DISPLAY of the calling process's session's desktop `name` ("Winlogon" or "Default"), as
// the session's terminal server published it. A process outside such a session (session 0, a
// session without a record of its desktops) has only the desktop it was started on: the
// DISPLAY of its environment, empty when it has none.
std::string SessionDesktopDisplay(const Machine& machine, std::string_view name);

}  // namespace kavu::platform

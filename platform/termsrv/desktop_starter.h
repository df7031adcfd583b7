#pragma once

#include "platform/termsrv/session_manager.h"

namespace kavu::platform {

// Session desktops as displays of their own (an Xvfb with its window manager each).
DesktopStarter XDisplayDesktops();

}  // namespace kavu::platform

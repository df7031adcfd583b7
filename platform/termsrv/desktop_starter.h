#pragma once

#include <memory>

#include "platform/termsrv/session_manager.h"
#include "platform/termsrv/session_resources.h"

namespace kavu::platform {

// Session desktops as displays of their own (an Xvfb with its window manager each), kept in
// `resources` (when given) while they run.
DesktopStarter XDisplayDesktops(std::shared_ptr<SessionResources> resources = nullptr);

}  // namespace kavu::platform

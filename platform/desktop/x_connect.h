#pragma once

#include <xcb/xcb.h>

#include <string>

namespace kavu::platform {

// A connection to `display` (":N"); empty means the caller's own desktop (DISPLAY). Null with
// `error` set when there is none.
xcb_connection_t* ConnectDesktop(const std::string& display, std::string* error);

}  // namespace kavu::platform

#pragma once

#include <xcb/xcb.h>

#include <filesystem>
#include <string>

namespace kavu::platform {

// A connection to `display` (":N"); empty means the caller's own desktop (DISPLAY). It presents
// the display's cookie from the Xauthority file `authority` when given, else what XAUTHORITY
// names. Null with `error` set when there is none.
xcb_connection_t* ConnectDesktop(const std::string& display, std::string* error,
                                 const std::filesystem::path& authority = {});

}  // namespace kavu::platform

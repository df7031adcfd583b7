#include "platform/desktop/x_connect.h"

#include <cstdlib>

namespace kavu::platform {

xcb_connection_t* ConnectDesktop(const std::string& display, std::string* error) {
  std::string name = display;
  if (name.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (env == nullptr || *env == '\0') {
      *error = "no desktop: DISPLAY is not set";
      return nullptr;
    }
    name = env;
  }
  xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    *error = "cannot connect to the desktop " + name;
    return nullptr;
  }
  return c;
}

}  // namespace kavu::platform

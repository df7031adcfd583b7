/*
 * Opens an XCB connection to a display, taking the name from DISPLAY when none is given. Without
 * an authority path, xcb_connect finds its own authorization. With one, the cookie for the display
 * number is read from that file, passed to the connect call and wiped afterwards. Every failure
 * returns null with error set.
 */
#include "platform/desktop/x_connect.h"

#include <cstdlib>
#include <cstring>

#include "platform/desktop/x_authority.h"

namespace kavu::platform {

xcb_connection_t* ConnectDesktop(const std::string& display, std::string* error,
                                 const std::filesystem::path& authority) {
  std::string name = display;
  if (name.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (env == nullptr || *env == '\0') {
      *error = "no desktop: DISPLAY is not set";
      return nullptr;
    }
    name = env;
  }
  xcb_connection_t* c = nullptr;
  if (authority.empty()) {
    c = xcb_connect(name.c_str(), nullptr);
  } else {
    // A name without a display number gives -1, which only matches an entry with an empty number.
    std::string cookie = ReadXCookie(authority, XDisplayNumber(name));
    if (cookie.empty()) {
      *error = "no cookie for " + name + " in " + authority.string();
      return nullptr;
    }
    // Copied into a writable array because the name field of xcb_auth_info_t is not const.
    char protocol[sizeof kXCookieName];
    std::memcpy(protocol, kXCookieName, sizeof protocol);
    xcb_auth_info_t auth{};
    auth.namelen = static_cast<int>(std::strlen(protocol));
    auth.name = protocol;
    auth.datalen = static_cast<int>(cookie.size());
    auth.data = cookie.data();
    c = xcb_connect_to_display_with_auth_info(name.c_str(), &auth, nullptr);
    WipeXCookie(&cookie);
  }
  // XCB returns a connection in an error state rather than null, so it is checked here and freed.
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    *error = "cannot connect to the desktop " + name;
    return nullptr;
  }
  return c;
}

}  // namespace kavu::platform

/*
 * Turns RDP keyboard and mouse events into XTest fake input on one X connection. Open connects and
 * records the root window that pointer motion is placed against. Each public event method returns
 * early while no connection is open, queues its fake events and flushes once at the end; the
 * private helpers only queue.
 */
#include "platform/termsrv/input_injector.h"

#include <freerdp/input.h>
#include <freerdp/locale/keyboard.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>

namespace kavu::platform {

namespace {

constexpr uint16_t kWheelStep = 120;

}  // namespace

void InitializeKeyboardTable() {
  // The table would otherwise follow whatever display this process names, not Xvfb's.
  unsetenv("DISPLAY");
  freerdp_keyboard_init(0x409);
}

InputInjector::~InputInjector() { Close(); }

void InputInjector::Close() {
  if (conn_ != nullptr) xcb_disconnect(conn_);
  conn_ = nullptr;
}

// Any earlier connection is dropped first, and on failure conn_ is left null, so later events are
// ignored.
bool InputInjector::Open(const std::string& display, std::string* error) {
  Close();
  conn_ = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(conn_)) {
    *error = "cannot connect to display " + display;
    Close();
    return false;
  }
  root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
  return true;
}

void InputInjector::Keyboard(uint16_t flags, uint16_t scancode) {
  if (conn_ == nullptr) return;
  DWORD keycode = freerdp_keyboard_get_x11_keycode_from_rdp_scancode(
      scancode & 0xFF, (flags & KBD_FLAGS_EXTENDED) != 0 ? TRUE : FALSE);
  // 0 means no mapping, and X keycodes fit in one byte, so both are dropped.
  if (keycode == 0 || keycode > 255) return;
  const uint8_t type = (flags & KBD_FLAGS_RELEASE) != 0 ? XCB_KEY_RELEASE : XCB_KEY_PRESS;
  xcb_test_fake_input(conn_, type, static_cast<uint8_t>(keycode), XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                      0);
  xcb_flush(conn_);
}

void InputInjector::MoveTo(uint16_t x, uint16_t y) {
  xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), 0);
}

void InputInjector::Button(uint8_t button, bool down) {
  xcb_test_fake_input(conn_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME,
                      XCB_NONE, 0, 0, 0);
}

void InputInjector::Mouse(uint16_t flags, uint16_t x, uint16_t y) {
  if (conn_ == nullptr) return;
  if ((flags & (PTR_FLAGS_WHEEL | PTR_FLAGS_HWHEEL)) != 0) {
    // The rotation is a 9-bit signed count in units of 120 per notch.
    int rotation = flags & 0xFF;
    // A low byte of 0x88 with the negative flag gives 136 − 256 = −120: one notch down, button 5.
    if ((flags & PTR_FLAGS_WHEEL_NEGATIVE) != 0) rotation -= 0x100;
    const bool vertical = (flags & PTR_FLAGS_WHEEL) != 0;
    // Positive turns go up (button 4) and right (button 7).
    uint8_t button = vertical ? (rotation > 0 ? 4 : 5) : (rotation > 0 ? 7 : 6);
    // A turn smaller than a notch still clicks once: 240 clicks twice, 60 clicks once.
    int notches = std::max(1, std::abs(rotation) / kWheelStep);
    for (int i = 0; i < notches; ++i) {
      Button(button, true);
      Button(button, false);
    }
    xcb_flush(conn_);
    return;
  }
  MoveTo(x, y);
  const bool down = (flags & PTR_FLAGS_DOWN) != 0;
  // RDP's second button is the right one and its third the middle, which X numbers 3 and 2.
  if ((flags & PTR_FLAGS_BUTTON1) != 0) Button(1, down);
  if ((flags & PTR_FLAGS_BUTTON2) != 0) Button(3, down);
  if ((flags & PTR_FLAGS_BUTTON3) != 0) Button(2, down);
  xcb_flush(conn_);
}

// Extended events carry only the two extra buttons. The pointer is moved first, so the click lands
// where the client saw it.
void InputInjector::ExtendedMouse(uint16_t flags, uint16_t x, uint16_t y) {
  if (conn_ == nullptr) return;
  MoveTo(x, y);
  const bool down = (flags & PTR_XFLAGS_DOWN) != 0;
  if ((flags & PTR_XFLAGS_BUTTON1) != 0) Button(8, down);
  if ((flags & PTR_XFLAGS_BUTTON2) != 0) Button(9, down);
  xcb_flush(conn_);
}

}  // namespace kavu::platform

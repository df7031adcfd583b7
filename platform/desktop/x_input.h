#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <string>

namespace kavu::platform {

// Flags of a key event, with the values RDP gives them.
inline constexpr uint16_t kKeyExtended = 0x0100;   // an E0 key (arrows, right Ctrl, ...)
inline constexpr uint16_t kKeyExtended1 = 0x0200;  // E1: the Pause key's first half
inline constexpr uint16_t kKeyRelease = 0x8000;

enum class MouseButton { kLeft, kMiddle, kRight, kX1, kX2 };

// Keyboard and mouse input put into a display as if from its own devices (XTEST).
class XInput {
 public:
  // Fails when the display lacks XTEST or its keyboard map is not the evdev one of Xvfb.
  static std::unique_ptr<XInput> Open(const std::string& display, std::string* error);
  ~XInput();
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;

  // A PC keyboard scancode (set 1) with kKey* flags. False for a scancode with no key.
  bool Key(uint16_t scancode, uint16_t flags);
  void MouseMove(int x, int y);
  void Button(MouseButton button, bool down);
  // Wheel turns in notches: positive away from the user (up) or to the right.
  void Wheel(int notches, bool horizontal = false);
  // Waits until the server has taken everything sent so far.
  void Sync();

  // The X keycode of a scancode on the evdev map; 0 for none.
  static uint8_t KeycodeOf(uint16_t scancode, uint16_t flags);

 private:
  XInput() = default;
  void Press(uint8_t type, uint8_t detail);

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  bool pause_pending_ = false;  // the E1 half of Pause came; its 0x45 half is no Num Lock
};

}  // namespace kavu::platform

#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <string>

namespace kavu::platform {

// Plays a client's keyboard and mouse into one X display through XTest.
class InputInjector {
 public:
  InputInjector() = default;
  ~InputInjector();
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  bool Open(const std::string& display, std::string* error);
  void Close();

  // RDP keyboard and mouse events with their flags as the client sent them.
  void Keyboard(uint16_t flags, uint16_t scancode);
  void Mouse(uint16_t flags, uint16_t x, uint16_t y);
  void ExtendedMouse(uint16_t flags, uint16_t x, uint16_t y);

 private:
  void Button(uint8_t button, bool down);
  void MoveTo(uint16_t x, uint16_t y);

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
};

// Prepares the scancode-to-keycode table for the session displays (evdev key codes, as Xvfb
// uses); once per process, before the first connection.
void InitializeKeyboardTable();

}  // namespace kavu::platform

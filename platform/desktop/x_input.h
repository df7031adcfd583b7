#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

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
  // With `authority`, the display's cookie comes from that Xauthority file (see ConnectDesktop).
  static std::unique_ptr<XInput> Open(const std::string& display, std::string* error,
                                      const std::filesystem::path& authority = {});
  ~XInput();
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;

  // A PC keyboard scancode (set 1) with kKey* flags. False for a scancode with no key.
  bool Key(uint16_t scancode, uint16_t flags);
  // A character as one UTF-16 code unit (kKeyRelease for its release); a surrogate pair makes
  // one character once both halves came. The character is typed on a key that has its keysym
  // first; when the keyboard map has none, the keysym is bound to a spare key (one with no
  // symbols) and kept there, the longest unused of them taken again when all are bound. A key
  // is bound again only kRebindAfter after its last use: programs read the map when they
  // handle the key's event, so one that lags behind a burst would see the new symbol. False
  // for a code unit that types nothing (a control character, a lone low surrogate).
  bool Unicode(uint16_t code_unit, uint16_t flags);
  void MouseMove(int x, int y);
  void Button(MouseButton button, bool down);
  // Wheel turns in notches: positive away from the user (up) or to the right.
  void Wheel(int notches, bool horizontal = false);
  // Waits until the server has taken everything sent so far.
  void Sync();

  // The X keycode of a scancode on the evdev map; 0 for none.
  static uint8_t KeycodeOf(uint16_t scancode, uint16_t flags);
  // The keysym that types a character: Latin-1 as itself, the few control characters a
  // keyboard has (Tab, Return, BackSpace, Escape, Delete) as their keys, the rest as Unicode
  // keysyms; 0 for a character no key types.
  static uint32_t KeysymOf(char32_t character);

  static constexpr std::chrono::milliseconds kRebindAfter{100};

 private:
  XInput() = default;
  void Press(uint8_t type, uint8_t detail);
  // The keyboard map as the server has it now, read again after any change.
  bool ReadKeyboardMap();
  // A key that types `keysym`, bound to a spare one when needed; 0 when none can.
  uint8_t KeyFor(uint32_t keysym);
  // Moves a key this object bound to the end of the reuse order.
  void Used(uint8_t keycode);

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  bool pause_pending_ = false;  // the E1 half of Pause came; its 0x45 half is no Num Lock

  uint8_t min_keycode_ = 8;
  uint8_t max_keycode_ = 255;
  uint8_t keysyms_per_key_ = 0;
  std::vector<uint32_t> keysyms_;  // from min_keycode_, keysyms_per_key_ each
  struct BoundKey {
    uint8_t keycode;
    std::chrono::steady_clock::time_point used;
  };
  std::vector<BoundKey> bound_;          // spare keys this object bound, longest unused first
  std::map<char32_t, uint8_t> held_;     // characters down, with their keys
  uint16_t high_surrogate_[2] = {0, 0};  // the first half of a pair, for a press and a release
};

}  // namespace kavu::platform

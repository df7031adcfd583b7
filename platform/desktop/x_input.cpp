#include "platform/desktop/x_input.h"

#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/desktop/x_connect.h"

namespace kavu::platform {

namespace {

// The evdev map numbers keys as Linux does, plus 8.
constexpr uint8_t kEvdevOffset = 8;
constexpr uint8_t kLinuxPause = 119;
constexpr uint8_t kLinuxUp = 103;
constexpr uint32_t kKeysymUp = 0xFF52;

// Linux key numbers of the E0 scancodes; the plain ones (up to 0x58) keep their number.
uint8_t ExtendedKey(uint8_t scancode) {
  switch (scancode) {
    case 0x1C:
      return 96;  // keypad Enter
    case 0x1D:
      return 97;  // right Ctrl
    case 0x35:
      return 98;  // keypad /
    case 0x37:
      return 99;  // Print Screen
    case 0x38:
      return 100;  // right Alt
    case 0x46:
      return kLinuxPause;  // Ctrl+Break
    case 0x47:
      return 102;  // Home
    case 0x48:
      return kLinuxUp;
    case 0x49:
      return 104;  // Page Up
    case 0x4B:
      return 105;  // Left
    case 0x4D:
      return 106;  // Right
    case 0x4F:
      return 107;  // End
    case 0x50:
      return 108;  // Down
    case 0x51:
      return 109;  // Page Down
    case 0x52:
      return 110;  // Insert
    case 0x53:
      return 111;  // Delete
    case 0x5B:
      return 125;  // left Windows
    case 0x5C:
      return 126;  // right Windows
    case 0x5D:
      return 127;  // Menu
    case 0x5E:
      return 116;  // Power
    case 0x5F:
      return 142;  // Sleep
    case 0x63:
      return 143;  // Wake
    case 0x10:
      return 165;  // previous track
    case 0x19:
      return 163;  // next track
    case 0x20:
      return 113;  // mute
    case 0x22:
      return 164;  // play/pause
    case 0x24:
      return 166;  // stop
    case 0x2E:
      return 114;  // volume down
    case 0x30:
      return 115;  // volume up
    default:
      return 0;
  }
}

uint8_t PlainKey(uint8_t scancode) {
  if (scancode >= 0x01 && scancode <= 0x58) return scancode == 0x54 ? 99 : scancode;
  switch (scancode) {
    case 0x70:
      return 93;  // Katakana/Hiragana
    case 0x73:
      return 89;  // Ro
    case 0x79:
      return 92;  // Henkan
    case 0x7B:
      return 94;  // Muhenkan
    case 0x7D:
      return 124;  // Yen
    default:
      return 0;
  }
}

}  // namespace

uint8_t XInput::KeycodeOf(uint16_t scancode, uint16_t flags) {
  if (scancode > 0xFF) return 0;
  auto code = static_cast<uint8_t>(scancode);
  uint8_t key = 0;
  if ((flags & kKeyExtended1) != 0) {
    key = code == 0x1D ? kLinuxPause : 0;
  } else if ((flags & kKeyExtended) != 0) {
    key = ExtendedKey(code);
  } else {
    key = PlainKey(code);
  }
  return key == 0 ? 0 : static_cast<uint8_t>(key + kEvdevOffset);
}

uint32_t XInput::KeysymOf(char32_t character) {
  switch (character) {
    case 0x08:
      return 0xFF08;  // BackSpace
    case 0x09:
      return 0xFF09;  // Tab
    case 0x0A:
    case 0x0D:
      return 0xFF0D;  // Return
    case 0x1B:
      return 0xFF1B;  // Escape
    case 0x7F:
      return 0xFFFF;  // Delete
    default:
      break;
  }
  if (character < 0x20 || (character >= 0x80 && character < 0xA0)) return 0;
  if (character < 0x100) return character;
  if ((character >= 0xD800 && character <= 0xDFFF) || character > 0x10FFFF) return 0;
  return 0x01000000 | character;
}

std::unique_ptr<XInput> XInput::Open(const std::string& display, std::string* error,
                                     const std::filesystem::path& authority) {
  std::unique_ptr<XInput> in(new XInput());
  in->c_ = ConnectDesktop(display, error, authority);
  if (in->c_ == nullptr) return nullptr;
  const xcb_setup_t* setup = xcb_get_setup(in->c_);
  in->root_ = xcb_setup_roots_iterator(setup).data->root;
  xcb_test_get_version_reply_t* v = xcb_test_get_version_reply(
      in->c_, xcb_test_get_version(in->c_, XCB_TEST_MAJOR_VERSION, XCB_TEST_MINOR_VERSION),
      nullptr);
  bool xtest = v != nullptr;
  free(v);
  if (!xtest) {
    *error = "the desktop " + display + " has no XTEST";
    return nullptr;
  }
  // The scancode table is the evdev one: check that the server numbers its keys so.
  uint8_t up = kLinuxUp + kEvdevOffset;
  xcb_get_keyboard_mapping_reply_t* map =
      xcb_get_keyboard_mapping_reply(in->c_, xcb_get_keyboard_mapping(in->c_, up, 1), nullptr);
  bool evdev = map != nullptr && xcb_get_keyboard_mapping_keysyms_length(map) > 0 &&
               xcb_get_keyboard_mapping_keysyms(map)[0] == kKeysymUp;
  free(map);
  if (!evdev) {
    *error = "the desktop " + display + " does not use the evdev keyboard map";
    return nullptr;
  }
  in->min_keycode_ = setup->min_keycode;
  in->max_keycode_ = setup->max_keycode;
  if (!in->ReadKeyboardMap()) {
    *error = "cannot read the keyboard map of " + display;
    return nullptr;
  }
  return in;
}

bool XInput::ReadKeyboardMap() {
  xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
      c_, xcb_get_keyboard_mapping(c_, min_keycode_, max_keycode_ - min_keycode_ + 1), nullptr);
  if (map == nullptr) return false;
  keysyms_per_key_ = map->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
  keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map));
  free(map);
  return keysyms_per_key_ > 0;
}

uint8_t XInput::KeyFor(uint32_t keysym) {
  // Someone changed the map (this object too): read it again before choosing a key.
  bool changed = false;
  while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
    changed = changed || (e->response_type & 0x7F) == XCB_MAPPING_NOTIFY;
    free(e);
  }
  if (changed && !ReadKeyboardMap()) return 0;
  const size_t keys = keysyms_.size() / keysyms_per_key_;
  auto symbol = [&](size_t key, size_t column) {
    return keysyms_[key * keysyms_per_key_ + column];
  };
  std::optional<uint8_t> spare;
  for (size_t key = 0; key < keys; ++key) {
    const auto keycode = static_cast<uint8_t>(min_keycode_ + key);
    if (symbol(key, 0) == keysym) return keycode;
    bool empty = true;
    for (size_t column = 0; column < keysyms_per_key_ && empty; ++column)
      empty = symbol(key, column) == 0;
    if (empty) spare = keycode;
  }
  if (!spare) {
    // Every spare key carries a character already: take the longest unused that is not down,
    // once programs have had the time to handle its last event.
    auto it = std::find_if(bound_.begin(), bound_.end(), [&](const BoundKey& b) {
      return std::none_of(held_.begin(), held_.end(),
                          [&](const auto& h) { return h.second == b.keycode; });
    });
    if (it == bound_.end()) return 0;
    Sync();
    std::this_thread::sleep_until(it->used + kRebindAfter);
    spare = it->keycode;
  }
  // The same symbol on every level, so that Shift held for other keys does not change it.
  std::vector<xcb_keysym_t> symbols(keysyms_per_key_, keysym);
  xcb_change_keyboard_mapping(c_, 1, *spare, keysyms_per_key_, symbols.data());
  std::copy(symbols.begin(), symbols.end(),
            keysyms_.begin() + static_cast<long>((*spare - min_keycode_) * keysyms_per_key_));
  bound_.erase(std::remove_if(bound_.begin(), bound_.end(),
                              [&](const BoundKey& b) { return b.keycode == *spare; }),
               bound_.end());
  bound_.push_back({*spare, std::chrono::steady_clock::now()});
  return *spare;
}

void XInput::Used(uint8_t keycode) {
  auto it = std::find_if(bound_.begin(), bound_.end(),
                         [&](const BoundKey& b) { return b.keycode == keycode; });
  if (it == bound_.end()) return;  // a key of the map's own
  bound_.erase(it);
  bound_.push_back({keycode, std::chrono::steady_clock::now()});
}

bool XInput::Unicode(uint16_t code_unit, uint16_t flags) {
  const bool down = (flags & kKeyRelease) == 0;
  char32_t character = code_unit;
  if (code_unit >= 0xD800 && code_unit <= 0xDBFF) {
    high_surrogate_[down ? 0 : 1] = code_unit;
    return true;
  }
  if (code_unit >= 0xDC00 && code_unit <= 0xDFFF) {
    uint16_t& high = high_surrogate_[down ? 0 : 1];
    if (high == 0) return false;
    character = 0x10000 + ((char32_t{high} - 0xD800) << 10) + (code_unit - 0xDC00);
    high = 0;
  }
  if (!down) {
    auto it = held_.find(character);
    if (it == held_.end()) return KeysymOf(character) != 0;
    Press(XCB_KEY_RELEASE, it->second);
    Used(it->second);
    held_.erase(it);
    xcb_flush(c_);
    return true;
  }
  const uint32_t keysym = KeysymOf(character);
  if (keysym == 0) return false;
  // A second press without a release in between repeats the key.
  auto it = held_.find(character);
  const uint8_t keycode = it != held_.end() ? it->second : KeyFor(keysym);
  if (keycode == 0) return false;
  held_[character] = keycode;
  Press(XCB_KEY_PRESS, keycode);
  Used(keycode);
  xcb_flush(c_);
  return true;
}

XInput::~XInput() {
  if (c_ != nullptr) xcb_disconnect(c_);
}

void XInput::Press(uint8_t type, uint8_t detail) {
  xcb_test_fake_input(c_, type, detail, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
}

bool XInput::Key(uint16_t scancode, uint16_t flags) {
  bool down = (flags & kKeyRelease) == 0;
  // Pause comes as E1 1D then 45: the second half is part of it, not Num Lock.
  if ((flags & kKeyExtended1) != 0 && scancode == 0x1D) {
    pause_pending_ = true;
  } else if (pause_pending_ && scancode == 0x45 && (flags & kKeyExtended) == 0) {
    pause_pending_ = false;
    return true;
  }
  uint8_t keycode = KeycodeOf(scancode, flags);
  if (keycode == 0) return false;
  Press(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode);
  xcb_flush(c_);
  return true;
}

void XInput::MouseMove(int x, int y) {
  xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), 0);
  xcb_flush(c_);
}

void XInput::Button(MouseButton button, bool down) {
  static constexpr uint8_t kButtons[] = {1, 2, 3, 8, 9};
  Press(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, kButtons[static_cast<int>(button)]);
  xcb_flush(c_);
}

void XInput::Wheel(int notches, bool horizontal) {
  // A notch is a click of the wheel's own button: 4 up, 5 down, 6 left, 7 right.
  uint8_t button = horizontal ? (notches > 0 ? 7 : 6) : (notches > 0 ? 4 : 5);
  for (int i = 0; i < std::abs(notches); ++i) {
    Press(XCB_BUTTON_PRESS, button);
    Press(XCB_BUTTON_RELEASE, button);
  }
  xcb_flush(c_);
}

void XInput::Sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

}  // namespace kavu::platform

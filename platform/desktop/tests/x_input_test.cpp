#include "platform/desktop/x_input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/desktop/x_desktop.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_machine.h"
#include "tests/support/xvfb_fixture.h"

namespace kavu::platform {
namespace {

struct Seen {
  uint8_t type;
  uint32_t detail;  // a key's keysym, a button's number
  int x = 0, y = 0;
};

// A window over the whole screen with the focus, that notes the keys and buttons it gets.
class Receiver {
 public:
  explicit Receiver(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    w_ = xcb_generate_id(c_);
    uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                    XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w_, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    xcb_map_window(c_, w_);
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, w_, XCB_CURRENT_TIME);
    const xcb_setup_t* setup = xcb_get_setup(c_);
    min_keycode_ = setup->min_keycode;
    xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
        c_,
        xcb_get_keyboard_mapping(c_, setup->min_keycode,
                                 setup->max_keycode - setup->min_keycode + 1),
        nullptr);
    if (map != nullptr) {
      per_key_ = map->keysyms_per_keycode;
      xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
      keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map));
    }
    free(map);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  ~Receiver() { xcb_disconnect(c_); }

  // What arrived until `count` events or a bounded wait.
  std::vector<Seen> Take(size_t count) {
    std::vector<Seen> seen;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (seen.size() < count && std::chrono::steady_clock::now() < end) {
      xcb_generic_event_t* e = xcb_poll_for_event(c_);
      if (e == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      uint8_t type = e->response_type & 0x7F;
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
        seen.push_back({type, Keysym(k->detail), k->event_x, k->event_y});
      } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
        seen.push_back({type, b->detail, b->event_x, b->event_y});
      }
      free(e);
    }
    return seen;
  }

  void Pointer(int* x, int* y) {
    xcb_query_pointer_reply_t* p = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, w_), nullptr);
    *x = p != nullptr ? p->root_x : -1;
    *y = p != nullptr ? p->root_y : -1;
    free(p);
  }

 private:
  uint32_t Keysym(uint8_t keycode) const {
    size_t at = static_cast<size_t>(keycode - min_keycode_) * per_key_;
    return at < keysyms_.size() ? keysyms_[at] : 0;
  }

  xcb_connection_t* c_;
  xcb_window_t w_;
  uint8_t min_keycode_ = 8;
  uint8_t per_key_ = 1;
  std::vector<xcb_keysym_t> keysyms_;
};

class XInputTest : public testing::XvfbFixture {
 protected:
  XInputTest() { display_options_ = {320, 240, 24, false}; }
};

TEST_F(XInputTest, ScancodesArriveAsTheirKeys) {
  Receiver receiver(display_name());
  std::string error;
  std::unique_ptr<XInput> input = XInput::Open(display_name(), &error);
  ASSERT_NE(input, nullptr) << error;
  struct Case {
    uint16_t scancode;
    uint16_t flags;
    uint32_t keysym;
  };
  const Case cases[] = {
      {0x1E, 0, 0x61},               // a
      {0x1C, 0, 0xFF0D},             // Return
      {0x1C, kKeyExtended, 0xFF8D},  // keypad Enter
      {0x1D, 0, 0xFFE3},             // left Ctrl
      {0x1D, kKeyExtended, 0xFFE4},  // right Ctrl
      {0x38, kKeyExtended, 0xFFEA},  // right Alt
      {0x48, kKeyExtended, 0xFF52},  // Up
      {0x48, 0, 0xFF97},             // keypad Up
      {0x53, kKeyExtended, 0xFFFF},  // Delete
      {0x35, kKeyExtended, 0xFFAF},  // keypad /
      {0x5B, kKeyExtended, 0xFFEB},  // left Windows
      {0x57, 0, 0xFFC8},             // F11
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.scancode) + "/" + std::to_string(c.flags));
    ASSERT_TRUE(input->Key(c.scancode, c.flags));
    ASSERT_TRUE(input->Key(c.scancode, c.flags | kKeyRelease));
    std::vector<Seen> seen = receiver.Take(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].type, XCB_KEY_PRESS);
    EXPECT_EQ(seen[0].detail, c.keysym);
    EXPECT_EQ(seen[1].type, XCB_KEY_RELEASE);
    EXPECT_EQ(seen[1].detail, c.keysym);
  }

  // Pause is E1 1D then 45; the 45 is no Num Lock of its own.
  EXPECT_TRUE(input->Key(0x1D, kKeyExtended1));
  EXPECT_TRUE(input->Key(0x45, 0));
  EXPECT_TRUE(input->Key(0x1D, kKeyExtended1 | kKeyRelease));
  EXPECT_TRUE(input->Key(0x45, kKeyRelease));
  // A marker after it: nothing else (no Num Lock) comes between.
  input->Key(0x1E, 0);
  input->Key(0x1E, kKeyRelease);
  std::vector<Seen> seen = receiver.Take(4);
  std::vector<std::pair<uint8_t, uint32_t>> got;
  for (const Seen& s : seen) got.emplace_back(s.type, s.detail);
  EXPECT_EQ(got, (std::vector<std::pair<uint8_t, uint32_t>>{{XCB_KEY_PRESS, 0xFF13},
                                                            {XCB_KEY_RELEASE, 0xFF13},
                                                            {XCB_KEY_PRESS, 0x61},
                                                            {XCB_KEY_RELEASE, 0x61}}));
  EXPECT_FALSE(input->Key(0x7F, 0));
  EXPECT_FALSE(input->Key(0x01, kKeyExtended));
}

TEST_F(XInputTest, MouseMovesClicksAndTurnsTheWheel) {
  Receiver receiver(display_name());
  std::string error;
  std::unique_ptr<XInput> input = XInput::Open(display_name(), &error);
  ASSERT_NE(input, nullptr) << error;
  input->MouseMove(123, 45);
  input->Sync();
  int x = 0, y = 0;
  receiver.Pointer(&x, &y);
  EXPECT_EQ(x, 123);
  EXPECT_EQ(y, 45);

  input->Button(MouseButton::kLeft, true);
  input->Button(MouseButton::kLeft, false);
  input->Button(MouseButton::kRight, true);
  input->Button(MouseButton::kRight, false);
  input->Button(MouseButton::kMiddle, true);
  input->Button(MouseButton::kMiddle, false);
  input->Wheel(2);
  input->Wheel(-1);
  input->Wheel(1, true);
  std::vector<uint32_t> presses;
  for (const Seen& s : receiver.Take(14)) {
    if (s.type == XCB_BUTTON_PRESS) {
      presses.push_back(s.detail);
      EXPECT_EQ(s.x, 123);
      EXPECT_EQ(s.y, 45);
    }
  }
  EXPECT_EQ(presses, (std::vector<uint32_t>{1, 3, 2, 4, 4, 5, 7}));
}

TEST(XInputKeysymTest, UnicodeCharactersMapToTheirKeysyms) {
  struct Case {
    char32_t character;
    uint32_t keysym;
  };
  const Case cases[] = {
      {U'a', 0x61},
      {U'\u00e9', 0xE9},
      {U'\u20ac', 0x10020AC},
      {U'\r', 0xFF0D},
      {U'\t', 0xFF09},
      {0x1B, 0xFF1B},
      {U'\U0001D11E', 0x101D11E},
      {0x07, 0},
      {0x85, 0},
      {0xD800, 0},
      {0x110000, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(XInput::KeysymOf(c.character), c.keysym) << static_cast<uint32_t>(c.character);
  }
}

// An xterm on the test's display that copies what is typed into it to a file.
class XInputTypingTest : public XInputTest {
 protected:
  void StartSink() {
    if (access("/usr/bin/xterm", X_OK) != 0) GTEST_SKIP() << "xterm is not installed";
    sink_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"/usr/bin/xterm", "-u8", "-T", "unicode-sink", "-geometry",
                                 "40x4+0+0", "-e", "/usr/bin/tee", typed_.string()},
        // xterm reads keys in the encoding of its locale, and the tests' own may be "C".
        std::vector<std::string>{DisplayEnvironmentEntry(), "LC_ALL=C.UTF-8"});
    std::string error;
    std::unique_ptr<XDesktop> desktop = XDesktop::Open(display_name(), &error);
    ASSERT_NE(desktop, nullptr) << error;
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          for (const WindowFacts& w : desktop->TopLevelWindows()) {
            if (w.title == "unicode-sink" && w.visible) return true;
          }
          return false;
        },
        std::chrono::seconds(15)));
    ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(typed_); },
                                   std::chrono::seconds(15)));
  }

  std::string Typed() const {
    std::ifstream in(typed_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir dir_;
  std::filesystem::path typed_ = dir_.path() / "typed";
  std::unique_ptr<testing::ChildProcess> sink_;
};

void Type(XInput& input, std::u16string_view text) {
  for (char16_t unit : text) {
    ASSERT_TRUE(input.Unicode(unit, 0)) << static_cast<int>(unit);
    ASSERT_TRUE(input.Unicode(unit, kKeyRelease)) << static_cast<int>(unit);
  }
}

TEST_F(XInputTypingTest, UnicodeTextReachesARealProgramWhetherTheKeymapHasItOrNot) {
  ASSERT_NO_FATAL_FAILURE(StartSink());
  std::string error;
  std::unique_ptr<XInput> input = XInput::Open(display_name(), &error);
  ASSERT_NE(input, nullptr) << error;
  input->MouseMove(40, 20);  // keys go to the window under the pointer: no window manager

  // Each line typed, then Return; the next only once the program has taken it in.
  std::string so_far;
  auto line = [&](std::u16string_view text, const std::string& utf8) {
    ASSERT_NO_FATAL_FAILURE(Type(*input, text));
    ASSERT_NO_FATAL_FAILURE(Type(*input, u"\r"));
    so_far += utf8 + "\n";
    ASSERT_TRUE(testing::WaitUntil([&] { return Typed() == so_far; }, std::chrono::seconds(10)))
        << "typed: " << Typed();
  };
  // Latin-1 and ASCII that the map has, an upper-case letter it has only shifted, Greek and
  // the euro sign that it lacks, and a character outside the BMP as a surrogate pair.
  line(u"Gr\u00fc\u00dfe aA \u03bd\u03b1\u03b9 \u20ac\U0001D11E",
       "Gr\u00fc\u00dfe aA \u03bd\u03b1\u03b9 \u20ac\U0001D11E");
  // More distinct unmapped characters than there are spare keys: keys are bound again.
  line(u"\u3042\u3044\u3046\u3048\u304a\u304b\u304d", "\u3042\u3044\u3046\u3048\u304a\u304b\u304d");
  line(u"\u304f\u3051\u3053\u3055\u3057\u3059\u305b", "\u304f\u3051\u3053\u3055\u3057\u3059\u305b");
  line(u"\u305d\u305f\u3061\u3064\u3066\u3068\u306a", "\u305d\u305f\u3061\u3064\u3066\u3068\u306a");
  line(u"\u306b\u306c\u306d\u306e\u20ac\u00fc", "\u306b\u306c\u306d\u306e\u20ac\u00fc");

  // Both halves of a pair down, then both up; what types nothing; a scancode after it all is
  // still the key it was.
  for (uint16_t flags : {uint16_t{0}, kKeyRelease}) {
    EXPECT_TRUE(input->Unicode(0xD83D, flags));
    EXPECT_TRUE(input->Unicode(0xDE00, flags));
  }
  EXPECT_FALSE(input->Unicode(0xDE00, 0));  // a low surrogate alone
  EXPECT_FALSE(input->Unicode(0x07, 0));
  ASSERT_TRUE(input->Key(0x1E, 0));
  ASSERT_TRUE(input->Key(0x1E, kKeyRelease));
  line(u"", "\U0001F600a");
}

}  // namespace
}  // namespace kavu::platform

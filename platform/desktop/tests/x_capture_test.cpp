/*
 * Tests screen capture on a virtual X display of 300x200 at depth 24. The first grab reports the
 * whole screen, and later grabs report the 64x64 tiles whose pixels changed, clipped at the
 * screen's edges. Damage-driven grabs read the screen only when something was drawn there. A
 * display without 32-bit pixels is refused when opened.
 */
#include "platform/desktop/x_capture.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>

#include "platform/desktop/tests/test_windows.h"
#include "tests/support/xvfb_fixture.h"

namespace kavu::platform {
namespace {

class XCaptureTest : public testing::XvfbFixture {
 protected:
  // Not a whole number of tiles, so the edge tiles are short.
  XCaptureTest() { display_options_ = {300, 200, 24, false}; }
};

// The BGRX bytes of a pixel of the last picture, as 0xRRGGBB.
uint32_t Rgb(const XCapture& cap, int x, int y) {
  // Rows are stride bytes apart with 4 bytes per pixel, stored blue, green, red, unused.
  const uint8_t* p = cap.pixels() + static_cast<size_t>(y) * cap.stride() + x * 4;
  return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

// A plain window of one colour, shown at once.
xcb_window_t Paint(TestWindows& windows, int x, int y, int w, int h, uint32_t rgb) {
  xcb_connection_t* c = windows.connection();
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t win = xcb_generate_id(c);
  // The background pixel is the colour, painted by the server on map; override-redirect keeps a
  // window manager from moving or framing the window.
  uint32_t values[2] = {rgb, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, static_cast<int16_t>(x),
                    static_cast<int16_t>(y), static_cast<uint16_t>(w), static_cast<uint16_t>(h), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, win);
  // The round trip makes sure the map has been handled before the next grab.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return win;
}

TEST_F(XCaptureTest, GrabsTheScreenAndFindsTheTilesThatChanged) {
  std::string error;
  std::unique_ptr<XCapture> cap = XCapture::Open(display_name(), &error);
  ASSERT_NE(cap, nullptr) << error;
  EXPECT_EQ(cap->width(), 300);
  EXPECT_EQ(cap->height(), 200);
  TestWindows windows(display_name());
  ASSERT_TRUE(windows.ok());

  std::vector<CaptureRect> changed;
  ASSERT_TRUE(cap->Grab(&changed, &error)) << error;
  // With no earlier picture to compare against, the first grab reports the whole screen.
  EXPECT_EQ(changed, (std::vector<CaptureRect>{{0, 0, 300, 200}}));
  ASSERT_TRUE(cap->Grab(&changed, &error));
  EXPECT_TRUE(changed.empty());

  struct Case {
    const char* what;
    int x, y, w, h;
    uint32_t rgb;
    std::vector<CaptureRect> expect;
  };
  // Case 1: x 100 to 139 spans tile columns 1 and 2 of row 1, merged into one rectangle. Case 2:
  // the corner tile is 44x8. Case 3: y 60 to 69 spans rows 0 and 1, which stay separate
  // rectangles.
  std::vector<Case> cases = {
      {"across two tiles of a row", 100, 70, 40, 30, 0xFF8000, {{64, 64, 128, 64}}},
      {"in the short corner tile", 290, 195, 10, 5, 0x00FF00, {{256, 192, 44, 8}}},
      {"over two rows", 10, 60, 20, 10, 0x0000FF, {{0, 0, 64, 64}, {0, 64, 64, 64}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Paint(windows, c.x, c.y, c.w, c.h, c.rgb);
    ASSERT_TRUE(cap->Grab(&changed, &error)) << error;
    EXPECT_EQ(changed, c.expect);
    EXPECT_EQ(Rgb(*cap, c.x, c.y), c.rgb);
    EXPECT_EQ(Rgb(*cap, c.x + c.w - 1, c.y + c.h - 1), c.rgb);
  }
  EXPECT_EQ(XCapture::Bounds(cases[0].expect), (CaptureRect{64, 64, 128, 64}));
  EXPECT_EQ(XCapture::Bounds(cases[2].expect), (CaptureRect{0, 0, 64, 128}));
  // Bounds of no rectangles is the all-zero rectangle.
  EXPECT_EQ(XCapture::Bounds({}), CaptureRect{});
}

TEST_F(XCaptureTest, ReadsOnlyWhatTheDesktopReportsDamaged) {
  std::string error;
  std::unique_ptr<XCapture> cap = XCapture::Open(display_name(), &error);
  ASSERT_NE(cap, nullptr) << error;
  TestWindows windows(display_name());
  ASSERT_TRUE(windows.ok());
  std::vector<CaptureRect> changed;
  ASSERT_TRUE(cap->Grab(&changed, &error)) << error;

  // Nothing drawn: nothing read.
  const uint64_t first = cap->grabs();
  ASSERT_TRUE(cap->Grab(&changed, &error));
  EXPECT_TRUE(changed.empty());
  EXPECT_EQ(cap->grabs(), first);
  EXPECT_FALSE(cap->Damaged());

  // A window drawn is reported on the connection, and read.
  const xcb_window_t red = Paint(windows, 10, 10, 20, 20, 0xFF0000);
  pollfd report{cap->fd(), POLLIN, 0};
  // Polls the connection for up to 100 rounds of 100 ms until the damage report arrives.
  for (int i = 0; i < 100 && !cap->Damaged(); ++i) poll(&report, 1, 100);
  ASSERT_TRUE(cap->Damaged()) << "no damage reported";
  ASSERT_TRUE(cap->GrabDamaged(&changed, &error)) << error;
  EXPECT_EQ(changed, (std::vector<CaptureRect>{{0, 0, 64, 64}}));
  EXPECT_EQ(cap->grabs(), first + 1);

  // Drawn again with the same pixels: read, and nothing changed.
  xcb_clear_area(windows.connection(), 0, red, 0, 0, 0, 0);
  free(xcb_get_input_focus_reply(windows.connection(), xcb_get_input_focus(windows.connection()),
                                 nullptr));
  ASSERT_TRUE(cap->Grab(&changed, &error));
  EXPECT_TRUE(changed.empty());
  EXPECT_EQ(cap->grabs(), first + 2);

  // Areas far apart, and more of them than are kept apart: every pixel drawn is in the picture
  // and every tile it is in is reported.
  struct Spot {
    int x, y;
  };
  std::vector<Spot> diagonal;
  for (int i = 0; i < 3 * static_cast<int>(XCapture::kMaxAreas); ++i)
    diagonal.push_back({5 + i * 290 / 48, 40 + i * 150 / 48});
  struct Case {
    const char* what;
    std::vector<Spot> spots;
    uint32_t rgb;
    std::vector<CaptureRect> expect;  // empty: not checked
  };
  const Case cases[] = {
      {"two far corners", {{40, 70}, {285, 150}}, 0x00FF00, {{0, 64, 64, 64}, {256, 128, 44, 64}}},
      {"more areas than are kept apart", diagonal, 0x0000FF, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Spot& s : c.spots) Paint(windows, s.x, s.y, 3, 3, c.rgb);
    ASSERT_TRUE(cap->Grab(&changed, &error)) << error;
    auto reported = [&](int x, int y) {
      return std::any_of(changed.begin(), changed.end(), [&](const CaptureRect& r) {
        return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
      });
    };
    for (const Spot& s : c.spots) {
      for (auto [x, y] : {std::pair{s.x, s.y}, std::pair{s.x + 2, s.y + 2}}) {
        EXPECT_EQ(Rgb(*cap, x, y), c.rgb) << x << "," << y;
        EXPECT_TRUE(reported(x, y)) << x << "," << y << " is not reported changed";
      }
    }
    // With more areas than kMaxAreas, how they are merged is not fixed, so only coverage is
    // checked.
    if (!c.expect.empty()) {
      EXPECT_EQ(changed, c.expect);
    }
  }
}

TEST(XCaptureOpenTest, RefusesADisplayWithoutThirtyTwoBitPixels) {
  std::unique_ptr<platform::XDisplay> shallow;
  // A display of depth 16, which Open must refuse with an error naming 32-bit pixels.
  testing::StartTestDisplay({64, 64, 16, false}, &shallow);
  // StartTestDisplay may skip the test or fail fatally, and then there is no display to open.
  if (IsSkipped() || HasFatalFailure()) return;
  std::string error;
  EXPECT_EQ(XCapture::Open(shallow->name(), &error), nullptr);
  EXPECT_NE(error.find("32-bit"), std::string::npos) << error;
}

}  // namespace
}  // namespace kavu::platform

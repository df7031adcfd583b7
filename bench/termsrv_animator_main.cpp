// kavu-bench-animator picture|alternate|square: keeps the display changing for the terminal
// server benchmark, one change every 10 ms until stopped. "picture" draws a full-screen
// photo-like picture that never repeats (a drifting gradient under random grain); "alternate"
// repaints the whole screen with two colours in turn, so a server that samples the screen
// more slowly sees no change whenever an even number of repaints fell between two samples;
// "square" moves a 64x64 square by 8 pixels.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "tests/support/picture_frames.h"

int main(int argc, char** argv) {
  const char* mode = argc == 2 ? argv[1] : "";
  const bool picture = std::strcmp(mode, "picture") == 0;
  const bool alternate = std::strcmp(mode, "alternate") == 0;
  if (!picture && !alternate && std::strcmp(mode, "square") != 0) {
    std::fprintf(stderr, "usage: kavu-bench-animator picture|alternate|square\n");
    return 2;
  }
  const bool full = picture || alternate;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const uint16_t w = full ? s->width_in_pixels : 64, h = full ? s->height_in_pixels : 64;
  xcb_window_t win = xcb_generate_id(c);
  const uint32_t values[] = {0x3366CC, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, 0, 0, w, h, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, win);
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, win, 0, nullptr);
  std::vector<uint8_t> pixels;
  if (picture) {
    // One request per picture: the whole of it lands in the X server at once.
    const size_t bytes = static_cast<size_t>(w) * h * 4;
    if (xcb_get_maximum_request_length(c) * 4 < bytes + 64) {
      std::fprintf(stderr, "the X server takes no request of %zu bytes\n", bytes);
      return 1;
    }
    pixels.resize(bytes);
  }
  xcb_flush(c);
  for (uint32_t step = 0; xcb_connection_has_error(c) == 0; ++step) {
    if (picture) {
      kavu::testing::DrawPicture(step, w, h, static_cast<size_t>(w) * 4, pixels.data());
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, win, gc, w, h, 0, 0, 0, s->root_depth,
                    static_cast<uint32_t>(pixels.size()), pixels.data());
    } else if (alternate) {
      const uint32_t colour = step % 2 == 0 ? 0xCC6633 : 0x3366CC;
      xcb_change_window_attributes(c, win, XCB_CW_BACK_PIXEL, &colour);
      xcb_clear_area(c, 0, win, 0, 0, 0, 0);
    } else {
      const uint32_t span = s->width_in_pixels - 64;
      const uint32_t pos[] = {(step * 8) % span,
                              (step * 8 / span * 64) % (s->height_in_pixels - 64)};
      xcb_configure_window(c, win, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, pos);
    }
    xcb_flush(c);
    usleep(10000);
  }
  return 0;
}

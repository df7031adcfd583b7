// kavu-bench-animator full|square: keeps the display changing for the terminal server
// benchmark. "full" repaints the whole screen in turn with two colours, "square" moves a 64x64
// square by 8 pixels; each change every 10 ms, until stopped.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "full") != 0 && std::strcmp(argv[1], "square") != 0)) {
    std::fprintf(stderr, "usage: kavu-bench-animator full|square\n");
    return 2;
  }
  const bool full = std::strcmp(argv[1], "full") == 0;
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
  xcb_flush(c);
  for (uint32_t step = 0; xcb_connection_has_error(c) == 0; ++step) {
    if (full) {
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

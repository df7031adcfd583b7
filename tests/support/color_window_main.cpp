// kavu-test-color-window X Y WIDTH HEIGHT RRGGBB [ignore-term]: shows one window of a solid
// colour at a fixed place (no window manager moves or frames it) until it is stopped. A known
// picture for the tests that compare what a remote desktop shows. A key pressed turns it green
// (00FF00), a mouse button blue (0000FF) and the wheel down red (FF0000), so that input can be
// seen. With ignore-term it stays through SIGTERM, as a program that will not be asked to end.
#include <unistd.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const bool ignore_term = argc == 7 && std::string(argv[6]) == "ignore-term";
  if (argc != 6 && !ignore_term) {
    std::fprintf(stderr, "usage: kavu-test-color-window X Y WIDTH HEIGHT RRGGBB [ignore-term]\n");
    return 2;
  }
  if (ignore_term) std::signal(SIGTERM, SIG_IGN);
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  const int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  const uint32_t rgb = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 16));
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "kavu-test-color-window: no display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t win = xcb_generate_id(c);
  const uint32_t values[] = {
      rgb, 1, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, static_cast<int16_t>(x),
                    static_cast<int16_t>(y), static_cast<uint16_t>(w), static_cast<uint16_t>(h), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  const std::string title = "color " + std::string(argv[5]);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(title.size()), title.data());
  xcb_map_window(c, win);
  xcb_flush(c);
  std::printf("shown\n");
  std::fflush(stdout);
  // The window manager gives no focus to a window it does not manage: the window takes the
  // keyboard itself, once it is viewable.
  for (int i = 0; i < 100; ++i) {
    xcb_grab_keyboard_reply_t* grab = xcb_grab_keyboard_reply(
        c, xcb_grab_keyboard(c, 1, win, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr);
    const bool ok = grab != nullptr && grab->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(grab);
    if (ok) break;
    usleep(20000);
  }
  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
    uint32_t colour = 0;
    const uint8_t type = e->response_type & 0x7F;
    if (type == XCB_KEY_PRESS) colour = 0x00FF00;
    if (type == XCB_BUTTON_PRESS) {
      colour = reinterpret_cast<xcb_button_press_event_t*>(e)->detail == 5 ? 0xFF0000 : 0x0000FF;
    }
    std::free(e);
    if (colour == 0) continue;
    xcb_change_window_attributes(c, win, XCB_CW_BACK_PIXEL, &colour);
    xcb_clear_area(c, 0, win, 0, 0, 0, 0);
    xcb_flush(c);
  }
  xcb_disconnect(c);
  return 0;
}

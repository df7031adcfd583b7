// lurra-test-app TITLE [X Y [ENVFILE]]: a program of a published session for the window handler's
// tests. It shows one managed window titled TITLE with a 32 x 32 icon (_NET_WM_ICON) and runs
// until it is stopped; with ENVFILE it first writes its environment there, one entry a line, so
// that a test sees where and with what it was started. On SIGUSR1 it closes its window and becomes
// "sleep", so that its process lives on under another program name: what the terminal server
// watches stays, what the window handler watches ends.
#include <unistd.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t become_sleep = 0;

void OnUsr1(int) { become_sleep = 1; }

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t atom = r != nullptr ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return atom;
}

}  // namespace

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: lurra-test-app TITLE [X Y [ENVFILE]]\n");
    return 2;
  }
  if (argc == 5) {
    if (std::FILE* f = std::fopen(argv[4], "w")) {
      for (char** e = environ; *e != nullptr; ++e) std::fprintf(f, "%s\n", *e);
      std::fclose(f);
    }
  }
  const std::string title = argv[1];
  const int x = argc >= 4 ? std::atoi(argv[2]) : 60, y = argc >= 4 ? std::atoi(argv[3]) : 70;
  struct sigaction sa {};
  sa.sa_handler = OnUsr1;
  sigaction(SIGUSR1, &sa, nullptr);

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "lurra-test-app: no display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t win = xcb_generate_id(c);
  const uint32_t values[] = {0x3060A0, XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, static_cast<int16_t>(x),
                    static_cast<int16_t>(y), 240, 160, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, Atom(c, "_NET_WM_NAME"),
                      Atom(c, "UTF8_STRING"), 8, static_cast<uint32_t>(title.size()), title.data());
  // Ask the window manager to keep the window where the test put it.
  const uint32_t hints[18] = {1u | 2u, static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NORMAL_HINTS,
                      XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
  std::vector<uint32_t> icon = {32, 32};
  icon.resize(2 + 32 * 32, 0xFF20C040);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, Atom(c, "_NET_WM_ICON"), XCB_ATOM_CARDINAL, 32,
                      static_cast<uint32_t>(icon.size()), icon.data());
  xcb_map_window(c, win);
  xcb_flush(c);
  while (!become_sleep) {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) std::free(e);
    if (xcb_connection_has_error(c)) return 1;
    usleep(20000);
  }
  xcb_destroy_window(c, win);
  xcb_flush(c);
  xcb_disconnect(c);
  execl("/bin/sleep", "sleep", "3600", static_cast<char*>(nullptr));
  return 1;
}

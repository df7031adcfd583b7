#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kavu::platform {

// What a test window is made with.
struct TestWindowSpec {
  std::string net_name;     // _NET_WM_NAME (UTF-8); empty: not set
  std::string latin1_name;  // WM_NAME as STRING; empty: not set
  int x = 40, y = 50, width = 200, height = 120;
  xcb_window_t transient_for = XCB_WINDOW_NONE;
  std::string type;  // the end of a _NET_WM_WINDOW_TYPE_ name ("DIALOG"); empty: not set
  std::vector<uint32_t> net_icon;   // _NET_WM_ICON data
  uint32_t icon_pixmap_colour = 0;  // set: a 20x20 icon pixmap of this colour, its left half masked
  bool override_redirect = false;
  bool map = true;
};

// Makes top-level windows on a display through a connection of its own, as a program would.
class TestWindows {
 public:
  explicit TestWindows(const std::string& display);
  ~TestWindows();
  bool ok() const { return c_ != nullptr; }
  // Creates the window and, when it is mapped, waits until it shows (managed, when a window
  // manager runs). Returns 0 when it did not show in time.
  xcb_window_t Create(const TestWindowSpec& spec, bool managed);
  // The window's inside on the screen.
  bool ClientRect(xcb_window_t w, int* left, int* top, int* right, int* bottom);
  xcb_connection_t* connection() { return c_; }

 private:
  xcb_atom_t Atom(const std::string& name);
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

// A _NET_WM_ICON picture of one colour.
void AddIcon(std::vector<uint32_t>* data, uint32_t width, uint32_t height, uint32_t argb);

}  // namespace kavu::platform

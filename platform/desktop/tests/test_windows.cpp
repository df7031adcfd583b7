/*
 * Creates X11 top-level windows for tests through an xcb connection of its own, setting the name,
 * size, transient, type and icon properties a program would, then waiting until the window shows.
 * The constructor leaves the connection null when it cannot connect, and ok() reports that; the
 * other methods use the connection and its first screen directly, so callers check ok() first.
 * AddIcon appends one picture in the _NET_WM_ICON layout: width, height, then width × height
 * pixels.
 */
#include "platform/desktop/tests/test_windows.h"

#include <xcb/xcb_icccm.h>

#include <cstdlib>
#include <cstring>

#include "tests/support/child_process.h"

namespace kavu::platform {

TestWindows::TestWindows(const std::string& display) {
  c_ = xcb_connect(display.c_str(), nullptr);
  // xcb_connect hands back a connection object even when it fails, and that object must still be
  // disconnected.
  if (xcb_connection_has_error(c_) != 0) {
    xcb_disconnect(c_);
    c_ = nullptr;
    return;
  }
  screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
}

TestWindows::~TestWindows() {
  if (c_ != nullptr) xcb_disconnect(c_);
}

xcb_atom_t TestWindows::Atom(const std::string& name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, name.size(), name.c_str()), nullptr);
  xcb_atom_t a = r != nullptr ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  free(r);
  return a;
}

xcb_window_t TestWindows::Create(const TestWindowSpec& s, bool managed) {
  xcb_window_t w = xcb_generate_id(c_);
  // The values follow the order of the mask bits: the background pixel first, then
  // override-redirect.
  uint32_t values[2] = {screen_->white_pixel, s.override_redirect ? 1u : 0u};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, static_cast<int16_t>(s.x),
                    static_cast<int16_t>(s.y), static_cast<uint16_t>(s.width),
                    static_cast<uint16_t>(s.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  if (!s.net_name.empty()) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, Atom("_NET_WM_NAME"), Atom("UTF8_STRING"), 8,
                        s.net_name.size(), s.net_name.data());
  }
  if (!s.latin1_name.empty()) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        s.latin1_name.size(), s.latin1_name.data());
  }
  // The place asked for is kept (user-given position), so rectangles can be compared.
  xcb_size_hints_t size{};
  xcb_icccm_size_hints_set_position(&size, 1, s.x, s.y);
  xcb_icccm_size_hints_set_size(&size, 1, s.width, s.height);
  xcb_icccm_set_wm_normal_hints(c_, w, &size);
  if (s.transient_for != XCB_WINDOW_NONE) {
    xcb_icccm_set_wm_transient_for(c_, w, s.transient_for);
  }
  if (!s.type.empty()) {
    xcb_atom_t type = Atom("_NET_WM_WINDOW_TYPE_" + s.type);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, Atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM,
                        32, 1, &type);
  }
  if (!s.net_icon.empty()) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, Atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, 32,
                        s.net_icon.size(), s.net_icon.data());
  }
  // The pixmap is filled with the colour. Its mask is cleared to 0, then the right half is set to
  // 1, so only the right half is shown and the left is masked.
  if (s.icon_pixmap_colour != 0) {
    xcb_pixmap_t pixmap = xcb_generate_id(c_), mask = xcb_generate_id(c_);
    xcb_create_pixmap(c_, screen_->root_depth, pixmap, screen_->root, 20, 20);
    xcb_create_pixmap(c_, 1, mask, screen_->root, 20, 20);
    xcb_gcontext_t gc = xcb_generate_id(c_), mask_gc = xcb_generate_id(c_);
    // Only the low 24 bits are used as the pixel value.
    uint32_t colour = s.icon_pixmap_colour & 0xFFFFFF;
    xcb_create_gc(c_, gc, pixmap, XCB_GC_FOREGROUND, &colour);
    xcb_rectangle_t all{0, 0, 20, 20}, right{10, 0, 10, 20};
    xcb_poly_fill_rectangle(c_, pixmap, gc, 1, &all);
    uint32_t zero = 0, one = 1;
    xcb_create_gc(c_, mask_gc, mask, XCB_GC_FOREGROUND, &zero);
    xcb_poly_fill_rectangle(c_, mask, mask_gc, 1, &all);
    xcb_change_gc(c_, mask_gc, XCB_GC_FOREGROUND, &one);
    xcb_poly_fill_rectangle(c_, mask, mask_gc, 1, &right);
    xcb_icccm_wm_hints_t hints{};
    xcb_icccm_wm_hints_set_icon_pixmap(&hints, pixmap);
    xcb_icccm_wm_hints_set_icon_mask(&hints, mask);
    xcb_icccm_set_wm_hints(c_, w, &hints);
  }
  if (s.map) xcb_map_window(c_, w);
  xcb_flush(c_);
  if (!s.map) {
    // A reply arrives only after the server has handled every request sent before it, so the
    // unmapped window exists on return.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    return w;
  }
  xcb_atom_t wm_state = Atom("WM_STATE");
  bool shown = testing::WaitUntil([&] {
    // A managed window must reach WM_STATE 1 (normal) in the first 32-bit value. Override-redirect
    // windows are never managed, so for them only viewability is checked.
    if (managed && !s.override_redirect) {
      xcb_get_property_reply_t* r =
          xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, wm_state, wm_state, 0, 2), nullptr);
      bool normal = r != nullptr && xcb_get_property_value_length(r) >= 4 &&
                    *static_cast<uint32_t*>(xcb_get_property_value(r)) == 1;
      free(r);
      if (!normal) return false;
    }
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
    bool viewable = a != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE;
    free(a);
    return viewable;
  });
  // XCB_WINDOW_NONE is 0, the "did not show" result the header promises.
  return shown ? w : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
}

bool TestWindows::ClientRect(xcb_window_t w, int* left, int* top, int* right, int* bottom) {
  xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
  // Translating the window's (0,0) to the root gives its position on the screen. Geometry gives
  // its size, so right and bottom lie one past the last pixel.
  xcb_translate_coordinates_reply_t* t = xcb_translate_coordinates_reply(
      c_, xcb_translate_coordinates(c_, w, screen_->root, 0, 0), nullptr);
  bool ok = g != nullptr && t != nullptr;
  if (ok) {
    *left = t->dst_x;
    *top = t->dst_y;
    *right = t->dst_x + g->width;
    *bottom = t->dst_y + g->height;
  }
  free(g);
  free(t);
  return ok;
}

void AddIcon(std::vector<uint32_t>* data, uint32_t width, uint32_t height, uint32_t argb) {
  data->push_back(width);
  data->push_back(height);
  // size_t{width} makes the product be computed in size_t.
  data->insert(data->end(), size_t{width} * height, argb);
}

}  // namespace kavu::platform

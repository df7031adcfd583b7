#include "platform/forms/window_picture.h"

#include <xcb/xcb.h>

#include <QApplication>
#include <QImage>
#include <algorithm>
#include <cstdlib>

namespace kavu::platform {
namespace {

// True when the server keeps pixmaps of `depth` as 32 bits a pixel in little-endian order, the
// layout of a QImage in RGB32.
bool HoldsRgb32(xcb_connection_t* c, uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == depth) return it.data->bits_per_pixel == 32;
  }
  return false;
}

}  // namespace

void PaintBeforeShowing(QWidget* window) {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return;
  xcb_connection_t* c = x11->connection();
  const auto id = static_cast<xcb_window_t>(window->winId());
  const QImage picture = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
  if (picture.isNull() || picture.size() != window->size()) return;
  xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr);
  if (geometry == nullptr) return;
  const uint8_t depth = geometry->depth;
  free(geometry);
  if ((depth != 24 && depth != 32) || !HoldsRgb32(c, depth)) return;

  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  const auto width = static_cast<uint16_t>(picture.width());
  xcb_create_pixmap(c, depth, pixmap, id, width, static_cast<uint16_t>(picture.height()));
  xcb_create_gc(c, gc, pixmap, 0, nullptr);
  // In bands that fit a request of the core protocol.
  const uint32_t row = static_cast<uint32_t>(picture.bytesPerLine());
  const int rows = std::max(1, static_cast<int>((200u * 1024u) / row));
  for (int y = 0; y < picture.height(); y += rows) {
    const int n = std::min(rows, picture.height() - y);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, width, static_cast<uint16_t>(n), 0,
                  static_cast<int16_t>(y), 0, depth, row * static_cast<uint32_t>(n),
                  picture.constScanLine(y));
  }
  xcb_change_window_attributes(c, id, XCB_CW_BACK_PIXMAP, &pixmap);
  // The window keeps the picture; the names go.
  xcb_free_gc(c, gc);
  xcb_free_pixmap(c, pixmap);
}

}  // namespace kavu::platform

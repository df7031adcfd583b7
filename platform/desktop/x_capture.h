#pragma once

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kavu::platform {

struct CaptureRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const CaptureRect&) const = default;
};

// Pictures of a display's whole screen through a shared-memory segment, with what changed
// between two of them found by comparing 64 x 64 tiles.
class XCapture {
 public:
  static constexpr int kTile = 64;

  // Fails unless the display has MIT-SHM and 32-bit pixels (depth 24 or 32).
  // With `authority`, the display's cookie comes from that Xauthority file (see ConnectDesktop).
  static std::unique_ptr<XCapture> Open(const std::string& display, std::string* error,
                                        const std::filesystem::path& authority = {});
  ~XCapture();
  XCapture(const XCapture&) = delete;
  XCapture& operator=(const XCapture&) = delete;

  // Takes a new picture and sets `changed` to the rectangles that differ from the last one
  // (the whole screen the first time): runs of changed tiles, row by row of tiles.
  bool Grab(std::vector<CaptureRect>* changed, std::string* error);

  int width() const { return width_; }
  int height() const { return height_; }
  int stride() const { return width_ * 4; }
  // The last picture: BGRX, rows top to bottom.
  const uint8_t* pixels() const { return frame_.data(); }

  // The smallest rectangle that holds all of them; empty for none.
  static CaptureRect Bounds(const std::vector<CaptureRect>& rects);

 private:
  XCapture() = default;
  bool TileDiffers(const uint8_t* now, int tx, int ty) const;

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  int width_ = 0;
  int height_ = 0;
  int shm_id_ = -1;
  uint8_t* shm_ = nullptr;
  xcb_shm_seg_t segment_ = 0;
  bool attached_ = false;
  bool first_ = true;
  std::vector<uint8_t> frame_;
};

}  // namespace kavu::platform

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

// Pictures of a display's screen through shared memory. The X server reports the areas drawn
// into (DAMAGE); a grab reads only those and finds what changed in them by comparing 64 x 64
// tiles with the last picture.
class XCapture {
 public:
  static constexpr int kTile = 64;
  // Damaged areas kept apart at most; more are merged into the nearest.
  static constexpr size_t kMaxAreas = 16;

  // Fails unless the display has MIT-SHM, DAMAGE and 32-bit pixels (depth 24 or 32).
  // With `authority`, the display's cookie comes from that Xauthority file (see ConnectDesktop).
  static std::unique_ptr<XCapture> Open(const std::string& display, std::string* error,
                                        const std::filesystem::path& authority = {});
  ~XCapture();
  XCapture(const XCapture&) = delete;
  XCapture& operator=(const XCapture&) = delete;

  // The X connection: readable when the server has reported damage (or has gone).
  int fd() const;
  // Takes in the reports that have come; whether a grab is due: something was drawn since the
  // last one, the whole screen is to be read anew, or the connection is lost (a grab fails).
  bool Damaged();
  // The next grab reads the whole screen.
  void RefreshAll() { refresh_all_ = true; }

  // Reads what was reported damaged (the whole screen the first time) and sets `changed` to
  // the rectangles that differ from the last picture: runs of changed tiles, row by row of
  // tiles. Reports still on their way are left for the next grab.
  bool GrabDamaged(std::vector<CaptureRect>* changed, std::string* error);
  // The same for everything the X server drew before this call: waits for its reports first.
  bool Grab(std::vector<CaptureRect>* changed, std::string* error);

  int width() const { return width_; }
  int height() const { return height_; }
  int stride() const { return width_ * 4; }
  // The last picture: BGRX, rows top to bottom.
  const uint8_t* pixels() const { return picture_->pixels; }
  // Grabs that read the screen.
  uint64_t grabs() const { return grabs_; }

  // The smallest rectangle that holds all of them; empty for none.
  static CaptureRect Bounds(const std::vector<CaptureRect>& rects);

 private:
  struct Segment {
    int id = -1;
    uint8_t* pixels = nullptr;
    xcb_shm_seg_t seg = 0;
    bool attached = false;
  };

  XCapture() = default;
  bool AttachSegment(Segment* s, std::string* error);
  void AddArea(CaptureRect r);
  bool ReadAll(std::vector<uint8_t>* tiles, std::string* error);
  bool ReadAreas(const std::vector<CaptureRect>& areas, std::vector<uint8_t>* tiles,
                 std::string* error);

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  uint32_t damage_ = 0;
  uint8_t damage_event_ = 0;
  int width_ = 0;
  int height_ = 0;
  // The last picture, laid out as the screen, and where the next grab lands; a grab of the
  // whole screen swaps them.
  Segment segments_[2];
  Segment* picture_ = &segments_[0];
  Segment* spare_ = &segments_[1];
  bool refresh_all_ = true;
  std::vector<CaptureRect> areas_;  // reported, disjoint
  uint64_t grabs_ = 0;
};

}  // namespace kavu::platform

/*
 * Captures a display's root window into two MIT-SHM segments and uses DAMAGE reports to learn
 * which areas to read. One segment holds the last picture and the other receives reads. Open
 * requires 32-bit pixels, MIT-SHM and DAMAGE, attaches both segments and creates a damage object
 * on the root. Damaged drains the reports into the disjoint list areas_. GrabDamaged subtracts the
 * damage, then reads either the whole screen (ReadAll, which swaps the segments) or each area
 * (ReadAreas, which copies into the picture), marking every 64-pixel tile that differs. The runs
 * of marked tiles in each tile row become the changed rectangles, except on the first grab, which
 * reports the whole screen.
 */
#include "platform/desktop/x_capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/desktop/x_connect.h"

namespace kavu::platform {

namespace {

// Edges are half-open: spans [0,10) and [10,20) touch but do not overlap.
bool Overlap(const CaptureRect& a, const CaptureRect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

CaptureRect Union(const CaptureRect& a, const CaptureRect& b) { return XCapture::Bounds({a, b}); }

// Computed in 64 bits, so products and sums of screen-sized areas cannot overflow int.
int64_t Area(const CaptureRect& r) { return int64_t{r.width} * r.height; }

}  // namespace

std::unique_ptr<XCapture> XCapture::Open(const std::string& display, std::string* error,
                                         const std::filesystem::path& authority) {
  std::unique_ptr<XCapture> cap(new XCapture());
  cap->c_ = ConnectDesktop(display, error, authority);
  if (cap->c_ == nullptr) return nullptr;
  xcb_connection_t* c = cap->c_;
  const xcb_setup_t* setup = xcb_get_setup(c);
  // Only the display's first screen is used.
  xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  cap->root_ = screen->root;
  cap->width_ = screen->width_in_pixels;
  cap->height_ = screen->height_in_pixels;
  int bpp = 0;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
    if (f.data->depth == screen->root_depth) bpp = f.data->bits_per_pixel;
  }
  // The pixmap format for the root depth must use 4 bytes per pixel, which is what every offset
  // and stride here assumes.
  if (bpp != 32 || screen->root_depth < 24) {
    *error = "the desktop " + display + " has no 32-bit pixels";
    return nullptr;
  }
  xcb_shm_query_version_reply_t* v =
      xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr);
  bool shm = v != nullptr;
  free(v);
  if (!shm) {
    *error = "the desktop " + display + " has no MIT-SHM";
    return nullptr;
  }
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_damage_id);
  xcb_damage_query_version_reply_t* dv =
      ext != nullptr && ext->present
          ? xcb_damage_query_version_reply(
                c, xcb_damage_query_version(c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION),
                nullptr)
          : nullptr;
  bool damage = dv != nullptr;
  free(dv);
  if (!damage) {
    *error = "the desktop " + display + " has no DAMAGE";
    return nullptr;
  }
  // On a failure the unique_ptr's destructor detaches and unmaps whatever was attached so far.
  for (Segment& s : cap->segments_) {
    if (!cap->AttachSegment(&s, error)) return nullptr;
  }
  // Each report is an area newly added to the damage, which a grab clears; drawing into what
  // is already damaged sends nothing.
  cap->damage_event_ = static_cast<uint8_t>(ext->first_event + XCB_DAMAGE_NOTIFY);
  cap->damage_ = xcb_generate_id(c);
  xcb_generic_error_t* e =
      xcb_request_check(c, xcb_damage_create_checked(c, cap->damage_, cap->root_,
                                                     XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES));
  if (e != nullptr) {
    free(e);
    *error = "the desktop " + display + " does not report damage";
    return nullptr;
  }
  return cap;
}

bool XCapture::AttachSegment(Segment* s, std::string* error) {
  // A full screen at 4 bytes per pixel, so 1920 x 1080 takes 8294400 bytes. ReadAreas packs
  // disjoint on-screen areas into the spare segment, so they fit too.
  const size_t size = static_cast<size_t>(width_) * height_ * 4;
  s->id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (s->id < 0) {
    *error = std::string("shmget: ") + std::strerror(errno);
    return false;
  }
  void* p = shmat(s->id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    *error = std::string("shmat: ") + std::strerror(errno);
    // Marked for removal here, since on this path nothing else would remove it.
    shmctl(s->id, IPC_RMID, nullptr);
    return false;
  }
  s->pixels = static_cast<uint8_t*>(p);
  s->seg = xcb_generate_id(c_);
  xcb_generic_error_t* e =
      xcb_request_check(c_, xcb_shm_attach_checked(c_, s->seg, static_cast<uint32_t>(s->id), 0));
  // Once the server holds it, the segment goes with the last of us to let go.
  shmctl(s->id, IPC_RMID, nullptr);
  if (e != nullptr) {
    free(e);
    *error = "the X server cannot attach the capture segment";
    return false;
  }
  s->attached = true;
  return true;
}

XCapture::~XCapture() {
  for (Segment& s : segments_) {
    // Detached at the server before the local mapping goes.
    if (s.attached) xcb_shm_detach(c_, s.seg);
    if (s.pixels != nullptr) shmdt(s.pixels);
  }
  if (c_ != nullptr) xcb_disconnect(c_);
}

int XCapture::fd() const { return xcb_get_file_descriptor(c_); }

void XCapture::AddArea(CaptureRect r) {
  // Clipped to the screen as corners, then turned back into a size: {-10, 5, 30, 20} becomes {0,
  // 5, 20, 20}.
  r = {std::max(r.x, 0), std::max(r.y, 0), std::min(r.x + r.width, width_),
       std::min(r.y + r.height, height_)};
  r.width -= r.x;
  r.height -= r.y;
  if (r.width <= 0 || r.height <= 0) return;
  // The areas stay disjoint: an overlapping one is taken into the new one, and past the cap
  // the one whose union with it grows least.
  for (;;) {
    auto hit = std::find_if(areas_.begin(), areas_.end(),
                            [&](const CaptureRect& a) { return Overlap(a, r); });
    // A merge is forced only when nothing overlaps and the list is full: the area whose bounding
    // box grows least takes r in.
    if (hit == areas_.end() && areas_.size() >= kMaxAreas) {
      hit = std::min_element(areas_.begin(), areas_.end(),
                             [&](const CaptureRect& a, const CaptureRect& b) {
                               return Area(Union(a, r)) - Area(a) < Area(Union(b, r)) - Area(b);
                             });
    }
    // The loop repeats because a union can reach areas that r alone did not overlap.
    if (hit == areas_.end()) break;
    r = Union(*hit, r);
    areas_.erase(hit);
  }
  areas_.push_back(r);
}

bool XCapture::Damaged() {
  while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
    // The high bit marks events sent by another client; it is masked off before comparing.
    if ((e->response_type & 0x7F) == damage_event_) {
      const auto* d = reinterpret_cast<const xcb_damage_notify_event_t*>(e);
      AddArea({d->area.x, d->area.y, d->area.width, d->area.height});
    }
    free(e);
  }
  // A lost connection also answers true, so that the caller's grab runs and reports the loss.
  return refresh_all_ || !areas_.empty() || xcb_connection_has_error(c_) != 0;
}

bool XCapture::Grab(std::vector<CaptureRect>* changed, std::string* error) {
  // The server writes the reports of what it drew before it answers this.
  free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  return GrabDamaged(changed, error);
}

// The whole screen into the spare segment, which becomes the picture: every tile compared.
bool XCapture::ReadAll(std::vector<uint8_t>* tiles, std::string* error) {
  xcb_shm_get_image_reply_t* r =
      xcb_shm_get_image_reply(c_,
                              xcb_shm_get_image(c_, root_, 0, 0, static_cast<uint16_t>(width_),
                                                static_cast<uint16_t>(height_), ~0u,
                                                XCB_IMAGE_FORMAT_Z_PIXMAP, spare_->seg, 0),
                              nullptr);
  if (r == nullptr) {
    *error = "the screen could not be read";
    return false;
  }
  free(r);
  const int tiles_x = (width_ + kTile - 1) / kTile;
  // Tile i lies at column i % tiles_x and row i / tiles_x. With a width of 1000 there are 16
  // columns, and the last one is 40 pixels wide, which min caps.
  for (size_t i = 0; i < tiles->size(); ++i) {
    const int x0 = static_cast<int>(i) % tiles_x * kTile,
              y0 = static_cast<int>(i) / tiles_x * kTile;
    const size_t w = static_cast<size_t>(std::min(kTile, width_ - x0)) * 4;
    // The row loop stops at the first row that differs, since the tile is then already marked.
    for (int y = y0; y < std::min(y0 + kTile, height_) && (*tiles)[i] == 0; ++y) {
      const size_t at = static_cast<size_t>(y) * stride() + static_cast<size_t>(x0) * 4;
      if (std::memcmp(spare_->pixels + at, picture_->pixels + at, w) != 0) (*tiles)[i] = 1;
    }
  }
  // The full read becomes the picture. The old picture becomes spare, which later reads overwrite
  // before they use it.
  std::swap(picture_, spare_);
  return true;
}

// Each area into the spare segment, one after the other, then compared with the picture and
// copied into it.
bool XCapture::ReadAreas(const std::vector<CaptureRect>& areas, std::vector<uint8_t>* tiles,
                         std::string* error) {
  std::vector<xcb_shm_get_image_cookie_t> cookies;
  std::vector<size_t> offsets;
  size_t offset = 0;
  // All reads are sent before any reply is awaited. Area n lands right after the bytes of the
  // areas before it, with rows of its own width and not the screen stride.
  for (const CaptureRect& a : areas) {
    offsets.push_back(offset);
    cookies.push_back(
        xcb_shm_get_image(c_, root_, static_cast<int16_t>(a.x), static_cast<int16_t>(a.y),
                          static_cast<uint16_t>(a.width), static_cast<uint16_t>(a.height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, spare_->seg, static_cast<uint32_t>(offset)));
    offset += static_cast<size_t>(Area(a)) * 4;
  }
  bool ok = true;
  for (xcb_shm_get_image_cookie_t cookie : cookies) {
    xcb_shm_get_image_reply_t* r = xcb_shm_get_image_reply(c_, cookie, nullptr);
    // Every reply is taken even after a failure, so none stays pending on the connection.
    ok = ok && r != nullptr;
    free(r);
  }
  if (!ok) {
    *error = "the screen could not be read";
    return false;
  }
  const int tiles_x = (width_ + kTile - 1) / kTile;
  for (size_t n = 0; n < areas.size(); ++n) {
    const CaptureRect& a = areas[n];
    const uint8_t* from = spare_->pixels + offsets[n];
    const size_t row = static_cast<size_t>(a.width) * 4;
    for (int y = a.y; y < a.y + a.height; ++y, from += row) {
      uint8_t* to =
          picture_->pixels + static_cast<size_t>(y) * stride() + static_cast<size_t>(a.x) * 4;
      uint8_t* tile_row = tiles->data() + static_cast<size_t>(y / kTile) * tiles_x;
      // The part of the row in each tile it crosses.
      for (int x = a.x; x < a.x + a.width;) {
        // Cuts the row at tile edges. From x = 70 to 200 the pieces are 70 to 128, 128 to 192 and
        // 192 to 200.
        const int end = std::min((x / kTile + 1) * kTile, a.x + a.width);
        const size_t skip = static_cast<size_t>(x - a.x) * 4,
                     len = static_cast<size_t>(end - x) * 4;
        if (tile_row[x / kTile] == 0 && std::memcmp(from + skip, to + skip, len) != 0)
          tile_row[x / kTile] = 1;
        x = end;
      }
      // Copied only after the comparison, which needs the old picture.
      std::memcpy(to, from, row);
    }
  }
  return true;
}

bool XCapture::GrabDamaged(std::vector<CaptureRect>* changed, std::string* error) {
  changed->clear();
  Damaged();
  if (xcb_connection_has_error(c_) != 0) {
    *error = "the connection to the desktop is lost";
    return false;
  }
  // With nothing to read, changed stays empty and the grab succeeds.
  if (!refresh_all_ && areas_.empty()) return true;
  std::vector<CaptureRect> areas;
  areas.swap(areas_);
  // From here on what is drawn is reported anew, whether or not this grab sees it.
  xcb_damage_subtract(c_, damage_, XCB_NONE, XCB_NONE);
  // Only grabs that reach this point count.
  const bool first = grabs_ == 0;
  ++grabs_;
  int64_t area = 0;
  for (const CaptureRect& a : areas) area += Area(a);
  const int tiles_x = (width_ + kTile - 1) / kTile, tiles_y = (height_ + kTile - 1) / kTile;
  std::vector<uint8_t> tiles(static_cast<size_t>(tiles_x) * tiles_y, 0);
  // Past half the screen one read of all of it costs less than copying the areas over.
  const bool all = refresh_all_ || 2 * area > Area({0, 0, width_, height_});
  refresh_all_ = false;
  if (!(all ? ReadAll(&tiles, error) : ReadAreas(areas, &tiles, error))) return false;
  // There is no earlier picture to compare with, so the whole screen counts as changed.
  if (first) {
    changed->push_back({0, 0, width_, height_});
    return true;
  }
  for (int ty = 0; ty < tiles_y; ++ty) {
    int run = -1;
    // Going one column past the last tile closes a run that reaches the right edge. Its width is
    // capped by the screen: a run ending at tile 16 on a 1000-wide screen ends at x 1000, not
    // 1024.
    for (int tx = 0; tx <= tiles_x; ++tx) {
      const bool differs = tx < tiles_x && tiles[static_cast<size_t>(ty) * tiles_x + tx] != 0;
      if (differs && run < 0) run = tx;
      if (!differs && run >= 0) {
        int x = run * kTile, y = ty * kTile;
        changed->push_back(
            {x, y, std::min(tx * kTile, width_) - x, std::min(y + kTile, height_) - y});
        run = -1;
      }
    }
  }
  return true;
}

CaptureRect XCapture::Bounds(const std::vector<CaptureRect>& rects) {
  if (rects.empty()) return {};
  // Starts from the first rectangle, so no sentinel is needed: {0,0,10,10} and {20,5,5,5} give
  // {0,0,25,10}.
  int l = rects[0].x, t = rects[0].y, r = l + rects[0].width, b = t + rects[0].height;
  for (const CaptureRect& c : rects) {
    l = std::min(l, c.x);
    t = std::min(t, c.y);
    r = std::max(r, c.x + c.width);
    b = std::max(b, c.y + c.height);
  }
  return {l, t, r - l, b - t};
}

}  // namespace kavu::platform

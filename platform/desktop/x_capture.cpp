#include "platform/desktop/x_capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/desktop/x_connect.h"

namespace kavu::platform {

std::unique_ptr<XCapture> XCapture::Open(const std::string& display, std::string* error,
                                         const std::filesystem::path& authority) {
  std::unique_ptr<XCapture> cap(new XCapture());
  cap->c_ = ConnectDesktop(display, error, authority);
  if (cap->c_ == nullptr) return nullptr;
  const xcb_setup_t* setup = xcb_get_setup(cap->c_);
  xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  cap->root_ = screen->root;
  cap->width_ = screen->width_in_pixels;
  cap->height_ = screen->height_in_pixels;
  int bpp = 0;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
    if (f.data->depth == screen->root_depth) bpp = f.data->bits_per_pixel;
  }
  if (bpp != 32 || screen->root_depth < 24) {
    *error = "the desktop " + display + " has no 32-bit pixels";
    return nullptr;
  }
  xcb_shm_query_version_reply_t* v =
      xcb_shm_query_version_reply(cap->c_, xcb_shm_query_version(cap->c_), nullptr);
  bool shm = v != nullptr;
  free(v);
  if (!shm) {
    *error = "the desktop " + display + " has no MIT-SHM";
    return nullptr;
  }
  size_t size = static_cast<size_t>(cap->width_) * cap->height_ * 4;
  cap->shm_id_ = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (cap->shm_id_ < 0) {
    *error = std::string("shmget: ") + std::strerror(errno);
    return nullptr;
  }
  void* p = shmat(cap->shm_id_, nullptr, SHM_RDONLY);
  if (p == reinterpret_cast<void*>(-1)) {
    *error = std::string("shmat: ") + std::strerror(errno);
    shmctl(cap->shm_id_, IPC_RMID, nullptr);
    return nullptr;
  }
  cap->shm_ = static_cast<uint8_t*>(p);
  cap->segment_ = xcb_generate_id(cap->c_);
  xcb_generic_error_t* e =
      xcb_request_check(cap->c_, xcb_shm_attach_checked(cap->c_, cap->segment_, cap->shm_id_, 0));
  // Once the server holds it, the segment goes with the last of us to let go.
  shmctl(cap->shm_id_, IPC_RMID, nullptr);
  if (e != nullptr) {
    free(e);
    *error = "the X server cannot attach the capture segment";
    return nullptr;
  }
  cap->attached_ = true;
  cap->frame_.assign(size, 0);
  return cap;
}

XCapture::~XCapture() {
  if (attached_) xcb_shm_detach(c_, segment_);
  if (shm_ != nullptr) shmdt(shm_);
  if (c_ != nullptr) xcb_disconnect(c_);
}

bool XCapture::TileDiffers(const uint8_t* now, int tx, int ty) const {
  int x0 = tx * kTile, y0 = ty * kTile;
  int w = std::min(kTile, width_ - x0), h = std::min(kTile, height_ - y0);
  for (int y = y0; y < y0 + h; ++y) {
    size_t at = static_cast<size_t>(y) * stride() + static_cast<size_t>(x0) * 4;
    if (std::memcmp(now + at, frame_.data() + at, static_cast<size_t>(w) * 4) != 0) return true;
  }
  return false;
}

bool XCapture::Grab(std::vector<CaptureRect>* changed, std::string* error) {
  changed->clear();
  xcb_shm_get_image_reply_t* r =
      xcb_shm_get_image_reply(c_,
                              xcb_shm_get_image(c_, root_, 0, 0, static_cast<uint16_t>(width_),
                                                static_cast<uint16_t>(height_), ~0u,
                                                XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
                              nullptr);
  if (r == nullptr) {
    *error = "the screen could not be read";
    return false;
  }
  free(r);
  if (first_) {
    first_ = false;
    std::memcpy(frame_.data(), shm_, frame_.size());
    changed->push_back({0, 0, width_, height_});
    return true;
  }
  int tiles_x = (width_ + kTile - 1) / kTile, tiles_y = (height_ + kTile - 1) / kTile;
  for (int ty = 0; ty < tiles_y; ++ty) {
    int run = -1;
    for (int tx = 0; tx <= tiles_x; ++tx) {
      bool differs = tx < tiles_x && TileDiffers(shm_, tx, ty);
      if (differs && run < 0) run = tx;
      if (!differs && run >= 0) {
        int x = run * kTile, y = ty * kTile;
        changed->push_back(
            {x, y, std::min(tx * kTile, width_) - x, std::min(y + kTile, height_) - y});
        run = -1;
      }
    }
  }
  // Only what changed is copied over the last picture.
  for (const CaptureRect& c : *changed) {
    for (int y = c.y; y < c.y + c.height; ++y) {
      size_t at = static_cast<size_t>(y) * stride() + static_cast<size_t>(c.x) * 4;
      std::memcpy(frame_.data() + at, shm_ + at, static_cast<size_t>(c.width) * 4);
    }
  }
  return true;
}

CaptureRect XCapture::Bounds(const std::vector<CaptureRect>& rects) {
  if (rects.empty()) return {};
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

#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kavu::platform {

// Reads the root window of one X display into memory as 32-bit BGRX: through a MIT-SHM
// segment when the server offers it, else through plain GetImage.
class ScreenCapture {
 public:
  ScreenCapture() = default;
  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  // Connects to `display` (":N") and sizes the buffer to its root window.
  bool Open(const std::string& display, std::string* error);
  void Close();

  // Takes a new picture of the whole root; false when the display is gone.
  bool Capture();

  const uint8_t* data() const { return data_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  size_t stride() const { return static_cast<size_t>(width_) * 4; }
  bool uses_shm() const { return shm_id_ >= 0; }

 private:
  bool AttachShm();

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  int shm_id_ = -1;
  uint32_t shm_seg_ = 0;
  uint8_t* shm_addr_ = nullptr;
  std::vector<uint8_t> plain_;
  uint8_t* data_ = nullptr;
};

}  // namespace kavu::platform

/*
 * Captures the whole root window of one X display into a byte buffer that data() exposes. Open
 * connects to the display and reads the root's size and depth. It then tries to attach a System V
 * shared memory segment to the server, and if that fails it sizes a heap vector of
 * stride()*height_ bytes instead. Capture asks the server for the whole root each time, either
 * written straight into the shared segment or returned in a reply that is copied into the vector.
 * Open calls Close first, and Close undoes both paths, so the object can be reopened.
 */
#include "platform/termsrv/screen_capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kavu::platform {

ScreenCapture::~ScreenCapture() { Close(); }

void ScreenCapture::Close() {
  // shm_id_ >= 0 marks a segment the server has attached. The server's attachment is dropped while
  // the connection still exists, before this process detaches its own mapping.
  if (conn_ != nullptr && shm_id_ >= 0) xcb_shm_detach(conn_, shm_seg_);
  if (shm_addr_ != nullptr) shmdt(shm_addr_);
  shm_addr_ = nullptr;
  shm_id_ = -1;
  if (conn_ != nullptr) xcb_disconnect(conn_);
  conn_ = nullptr;
  data_ = nullptr;
  plain_.clear();
}

bool ScreenCapture::Open(const std::string& display, std::string* error) {
  Close();
  conn_ = xcb_connect(display.c_str(), nullptr);
  // xcb_connect returns a connection object even when it fails, so the error has to be read from
  // that object. Close then disconnects it.
  if (xcb_connection_has_error(conn_)) {
    *error = "cannot connect to display " + display;
    Close();
    return false;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  root_ = screen->root;
  width_ = screen->width_in_pixels;
  height_ = screen->height_in_pixels;
  // stride() counts four bytes a pixel, so any other depth is refused rather than read into a
  // buffer of the wrong size.
  if (screen->root_depth != 24 && screen->root_depth != 32) {
    *error = "display " + display + " has depth " + std::to_string(screen->root_depth);
    Close();
    return false;
  }
  if (!AttachShm()) {
    // For a 1920x1080 root the stride is 7680 bytes and the buffer is 8,294,400 bytes, zero-filled
    // until the first Capture.
    plain_.assign(stride() * height_, 0);
    data_ = plain_.data();
  }
  return true;
}

bool ScreenCapture::AttachShm() {
  xcb_shm_query_version_reply_t* version =
      xcb_shm_query_version_reply(conn_, xcb_shm_query_version(conn_), nullptr);
  if (version == nullptr) return false;
  std::free(version);
  // The segment has the same stride()*height_ size as the plain buffer. Mode 0600 lets only this
  // uid attach it.
  shm_id_ = shmget(IPC_PRIVATE, stride() * height_, IPC_CREAT | 0600);
  if (shm_id_ < 0) return false;
  void* addr = shmat(shm_id_, nullptr, 0);
  // shmat signals failure with (void*)-1, not null. Nothing has attached yet, so the segment is
  // removed at once.
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(shm_id_, IPC_RMID, nullptr);
    shm_id_ = -1;
    return false;
  }
  shm_addr_ = static_cast<uint8_t*>(addr);
  shm_seg_ = xcb_generate_id(conn_);
  // xcb_request_check waits for the server's answer, so an attach the server refuses is known here
  // instead of on the first capture.
  xcb_generic_error_t* err =
      xcb_request_check(conn_, xcb_shm_attach_checked(conn_, shm_seg_, shm_id_, 0));
  // Marked for removal now: the segment goes with the last detach, even after a crash.
  shmctl(shm_id_, IPC_RMID, nullptr);
  // The segment is already marked for removal, so detaching this mapping frees it. shm_id_ goes
  // back to -1 and uses_shm() reports false.
  if (err != nullptr) {
    std::free(err);
    shmdt(shm_addr_);
    shm_addr_ = nullptr;
    shm_id_ = -1;
    return false;
  }
  data_ = shm_addr_;
  return true;
}

bool ScreenCapture::Capture() {
  if (conn_ == nullptr || xcb_connection_has_error(conn_)) return false;
  if (shm_id_ >= 0) {
    // On this path the server writes the pixels into the segment itself. The reply carries no
    // pixel data and is only checked and freed.
    xcb_shm_get_image_reply_t* reply =
        xcb_shm_get_image_reply(conn_,
                                xcb_shm_get_image(conn_, root_, 0, 0, static_cast<uint16_t>(width_),
                                                  static_cast<uint16_t>(height_), ~0u,
                                                  XCB_IMAGE_FORMAT_Z_PIXMAP, shm_seg_, 0),
                                nullptr);
    if (reply == nullptr) return false;
    std::free(reply);
    return true;
  }
  xcb_get_image_reply_t* reply = xcb_get_image_reply(
      conn_,
      xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0, static_cast<uint16_t>(width_),
                    static_cast<uint16_t>(height_), ~0u),
      nullptr);
  if (reply == nullptr) return false;
  // At most the buffer's size is copied. If the reply is shorter, the rest of plain_ keeps its
  // previous contents.
  size_t n = std::min<size_t>(plain_.size(), xcb_get_image_data_length(reply));
  std::memcpy(plain_.data(), xcb_get_image_data(reply), n);
  std::free(reply);
  return true;
}

}  // namespace kavu::platform

// Screen capture of a 1024x768 session display: XCapture as the terminal server uses it (it
// waits for the X server's damage report, reads the damaged area and compares its tiles) beside
// a plain shared-memory grab of the area that was drawn, measured in the same run on one Xvfb.
// Each round first draws a change (the whole screen, or one 64x64 square) and then reads it.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "platform/desktop/x_capture.h"
#include "platform/desktop/x_display.h"

namespace {

using kavu::platform::CaptureRect;
using kavu::platform::DisplayOptions;
using kavu::platform::XCapture;
using kavu::platform::XDisplay;

constexpr int kWidth = 1024, kHeight = 768;

// One display and a drawing connection for the whole run.
struct Session {
  std::unique_ptr<XDisplay> display;
  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  xcb_gcontext_t gc = 0;
  uint32_t colour = 0;

  static Session& Get() {
    static Session s;
    return s;
  }

  Session() {
    std::string error;
    display = XDisplay::Start(DisplayOptions{kWidth, kHeight, 24, false}, &error);
    if (!display) return;
    c = xcb_connect(display->name().c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    window = xcb_generate_id(c);
    uint32_t values[2] = {screen->black_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window, 0, nullptr);
    Sync();
  }
  ~Session() {
    if (c != nullptr) xcb_disconnect(c);
  }

  void Sync() { free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

  // A new colour over the whole screen, or over one 64x64 square that moves along; the area
  // drawn.
  xcb_rectangle_t Change(bool full) {
    colour = (colour + 0x010203) & 0xFFFFFF;
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
    static int step = 0;
    step = (step + 1) % 100;
    xcb_rectangle_t r = full ? xcb_rectangle_t{0, 0, kWidth, kHeight}
                             : xcb_rectangle_t{static_cast<int16_t>(step * 8),
                                               static_cast<int16_t>(step * 5), 64, 64};
    xcb_poly_fill_rectangle(c, window, gc, 1, &r);
    Sync();
    return r;
  }
};

void Capture(benchmark::State& state, bool full) {
  Session& s = Session::Get();
  if (!s.display) return state.SkipWithError("no display");
  std::string error;
  std::unique_ptr<XCapture> cap = XCapture::Open(s.display->name(), &error);
  if (!cap) return state.SkipWithError(error.c_str());
  std::vector<CaptureRect> changed;
  cap->Grab(&changed, &error);
  pollfd report{cap->fd(), POLLIN, 0};
  int64_t pixels = 0;
  for (auto _ : state) {
    s.Change(full);
    while (!cap->Damaged() && poll(&report, 1, 1000) > 0) {
    }
    cap->GrabDamaged(&changed, &error);
    CaptureRect b = XCapture::Bounds(changed);
    pixels += static_cast<int64_t>(b.width) * b.height;
  }
  state.counters["changed_px"] =
      benchmark::Counter(static_cast<double>(pixels) / state.iterations());
}

// The baseline: xcb_shm_get_image of just the area drawn, into a segment of its own.
void ShmGrab(benchmark::State& state, bool full) {
  Session& s = Session::Get();
  if (!s.display) return state.SkipWithError("no display");
  xcb_connection_t* c = xcb_connect(s.display->name().c_str(), nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const int id = shmget(IPC_PRIVATE, size_t{kWidth} * kHeight * 4, IPC_CREAT | 0600);
  void* p = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, SHM_RDONLY);
  xcb_shm_seg_t segment = xcb_generate_id(c);
  xcb_generic_error_t* e =
      id < 0 ? nullptr : xcb_request_check(c, xcb_shm_attach_checked(c, segment, id, 0));
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  if (p == reinterpret_cast<void*>(-1) || e != nullptr) {
    free(e);
    xcb_disconnect(c);
    return state.SkipWithError("no shared-memory segment");
  }
  for (auto _ : state) {
    xcb_rectangle_t r = s.Change(full);
    xcb_shm_get_image_reply_t* reply =
        xcb_shm_get_image_reply(c,
                                xcb_shm_get_image(c, root, r.x, r.y, r.width, r.height, ~0u,
                                                  XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
                                nullptr);
    benchmark::DoNotOptimize(reply);
    free(reply);
  }
  xcb_shm_detach(c, segment);
  xcb_disconnect(c);
  shmdt(p);
}

void BM_DrawOnly(benchmark::State& state) {
  Session& s = Session::Get();
  if (!s.display) return state.SkipWithError("no display");
  for (auto _ : state) s.Change(state.range(0) != 0);
}

void BM_XCaptureFullChange(benchmark::State& state) { Capture(state, true); }
void BM_XCapture64Change(benchmark::State& state) { Capture(state, false); }
void BM_ShmGrabFullChange(benchmark::State& state) { ShmGrab(state, true); }
void BM_ShmGrab64Change(benchmark::State& state) { ShmGrab(state, false); }

BENCHMARK(BM_DrawOnly)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XCaptureFullChange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShmGrabFullChange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XCapture64Change)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShmGrab64Change)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

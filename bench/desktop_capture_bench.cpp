// Screen capture of a 1024x768 session display: XCapture (shared memory and tile comparison)
// beside a plain GetImage of the root over the socket, measured in the same run on one Xvfb.
// Each round first draws a change (the whole screen, or one 64x64 square) and then reads it.
#include <benchmark/benchmark.h>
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

  // A new colour over the whole screen, or over one 64x64 square that moves along.
  void Change(bool full) {
    colour = (colour + 0x010203) & 0xFFFFFF;
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
    static int step = 0;
    step = (step + 1) % 100;
    xcb_rectangle_t r = full ? xcb_rectangle_t{0, 0, kWidth, kHeight}
                             : xcb_rectangle_t{static_cast<int16_t>(step * 8),
                                               static_cast<int16_t>(step * 5), 64, 64};
    xcb_poly_fill_rectangle(c, window, gc, 1, &r);
    Sync();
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
  int64_t pixels = 0;
  for (auto _ : state) {
    s.Change(full);
    cap->Grab(&changed, &error);
    CaptureRect b = XCapture::Bounds(changed);
    pixels += static_cast<int64_t>(b.width) * b.height;
  }
  state.counters["changed_px"] =
      benchmark::Counter(static_cast<double>(pixels) / state.iterations());
}

void GetImage(benchmark::State& state, bool full) {
  Session& s = Session::Get();
  if (!s.display) return state.SkipWithError("no display");
  xcb_connection_t* c = xcb_connect(s.display->name().c_str(), nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  for (auto _ : state) {
    s.Change(full);
    xcb_get_image_reply_t* r = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0, kWidth, kHeight, ~0u), nullptr);
    benchmark::DoNotOptimize(r);
    free(r);
  }
  xcb_disconnect(c);
}

void BM_DrawOnly(benchmark::State& state) {
  Session& s = Session::Get();
  if (!s.display) return state.SkipWithError("no display");
  for (auto _ : state) s.Change(state.range(0) != 0);
}

void BM_XCaptureFullChange(benchmark::State& state) { Capture(state, true); }
void BM_XCapture64Change(benchmark::State& state) { Capture(state, false); }
void BM_GetImageFullChange(benchmark::State& state) { GetImage(state, true); }
void BM_GetImage64Change(benchmark::State& state) { GetImage(state, false); }

BENCHMARK(BM_DrawOnly)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XCaptureFullChange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetImageFullChange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XCapture64Change)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetImage64Change)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

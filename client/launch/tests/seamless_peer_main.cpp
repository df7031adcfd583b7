// kavu-test-seamless-peer X Y WIDTH HEIGHT RRGGBB: a session program that shows one window of a
// solid colour and reports it on the seamless channel as a main window titled "Peer", then
// appends every command the client sends ("STA...", "FOC...") as a line to seamless-peer.log
// in its working directory until it is stopped.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sessions/wts_channel.h"
#include "shared/seamless_protocol.h"

using namespace kavu;
using platform::WTS_CURRENT_SERVER_HANDLE;
using platform::WTS_CURRENT_SESSION;

namespace {

// A fresh channel handle is opened and closed for each message, and the result is true only when
// every byte was written; UpdateRound uses the same function as its sender.
bool Send(const std::string& message) {
  platform::WtsVirtualChannel* ch = platform::WTSVirtualChannelOpen(
      WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, std::string(seamless::kChannelName).c_str());
  if (ch == nullptr) return false;
  uint32_t written = 0;
  bool ok = platform::WTSVirtualChannelWrite(ch, message.data(),
                                             static_cast<uint32_t>(message.size()), &written) &&
            written == message.size();
  platform::WTSVirtualChannelClose(ch);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit codes tell the failures apart: 2 for bad usage, 1 when the X connection or the reading
  // channel fails, and 3 when INIT cannot be sent.
  if (argc != 6) {
    std::fprintf(stderr, "usage: kavu-test-seamless-peer X Y WIDTH HEIGHT RRGGBB\n");
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  const int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  // The hex colour, for example 30A050, is parsed base 16 and passed as the window's background
  // pixel value.
  const uint32_t rgb = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 16));
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t win = xcb_generate_id(c);
  // XCB takes values in ascending mask-bit order, so the background pixel comes before
  // override-redirect; override-redirect keeps any window manager from moving or decorating the
  // window.
  const uint32_t values[] = {rgb, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, static_cast<int16_t>(x),
                    static_cast<int16_t>(y), static_cast<uint16_t>(w), static_cast<uint16_t>(h), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, win);
  xcb_flush(c);

  // A second, long-lived handle reads commands, separate from the per-message handles Send opens
  // for writing.
  platform::WtsVirtualChannel* in = platform::WTSVirtualChannelOpen(
      WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, std::string(seamless::kChannelName).c_str());
  if (in == nullptr) return 1;
  // The rectangle is given by its edges: for arguments 300 200 240 160 it is {300, 200, 540, 360}.
  seamless::Rect rect{x, y, x + w, y + h};
  seamless::UpdateRound round(Send);
  if (!Send(seamless::InitMessage())) return 3;
  round.Send(seamless::SetMessage(win, "**Peer", rect));
  round.Send(seamless::UpdMessage(win, "Peer", rect));
  round.Finish();
  // stdout is flushed at once so a reader sees the window id even when stdout is a pipe.
  std::printf("reported %u\n", win);
  std::fflush(stdout);

  // The buffer is sized to kMaxChannelMessage so one read can hold the largest channel message.
  std::vector<char> buffer(platform::kMaxChannelMessage);
  for (;;) {
    uint32_t n = 0;
    if (!platform::WTSVirtualChannelRead(in, 1000, buffer.data(),
                                         static_cast<uint32_t>(buffer.size()), &n)) {
      // A read that times out after 1000 ms is retried; any other read error ends the program with
      // status 0.
      if (platform::WtsChannelError() == platform::ChannelStatus::kTimeout) continue;
      return 0;
    }
    if (n == 0) continue;
    std::string text = seamless::CommandTextFromUnits(
        std::span(reinterpret_cast<const uint8_t*>(buffer.data()), n));
    // The log is opened in append mode and closed for each command, so every line is on disk as
    // soon as it is written; if the open fails, the line is dropped.
    if (FILE* log = std::fopen("seamless-peer.log", "a")) {
      std::fprintf(log, "%s\n", text.c_str());
      std::fclose(log);
    }
  }
}

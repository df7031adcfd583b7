// kavu-test-channel-peer: a program inside a session that uses its static channels, for tests.
//   kavu-test-channel-peer echo NAME               sends every message back, until stopped
//   kavu-test-channel-peer write NAME COUNT SIZE C writes COUNT messages of SIZE bytes: C, then
//                                                  the message's number, then C to the end
//   kavu-test-channel-peer open NAME               only opens
//   kavu-test-channel-peer beat NAME               writes "beat" every 50 ms until a write fails
//   kavu-test-channel-peer hoard NAME COUNT        opens COUNT more handles that it never reads,
//                                                  and echoes on the first, as echo does
// Prints "open" once the channel is open. Exits 0, 1 when the open failed (its status number
// on stdout), 3 when a write failed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sessions/wts_channel.h"

using namespace kavu::platform;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kavu-test-channel-peer echo|write|open NAME ...\n");
    return 2;
  }
  const std::string mode = argv[1];
  WtsVirtualChannel* ch =
      WTSVirtualChannelOpen(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, argv[2]);
  if (ch == nullptr) {
    std::printf("%d\n", static_cast<int>(WtsChannelError()));
    return 1;
  }
  std::vector<WtsVirtualChannel*> unread;
  if (mode == "hoard" && argc == 4) {
    for (long i = 0, n = std::atol(argv[3]); i < n; ++i) {
      WtsVirtualChannel* more =
          WTSVirtualChannelOpen(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, argv[2]);
      if (more == nullptr) {
        std::printf("%d\n", static_cast<int>(WtsChannelError()));
        return 1;
      }
      unread.push_back(more);
    }
  }
  std::printf("open\n");
  std::fflush(stdout);
  // The handles are closed on every way out.
  auto done = [ch, &unread](int code) {
    for (WtsVirtualChannel* more : unread) WTSVirtualChannelClose(more);
    WTSVirtualChannelClose(ch);
    return code;
  };
  if (mode == "echo" || mode == "hoard") {
    std::vector<char> buffer(kMaxChannelMessage);
    for (;;) {
      uint32_t n = 0;
      if (!WTSVirtualChannelRead(ch, 1000, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                 &n)) {
        if (WtsChannelError() == ChannelStatus::kTimeout) continue;
        return done(0);
      }
      if (!WTSVirtualChannelWrite(ch, buffer.data(), n, nullptr)) return done(3);
    }
  }
  if (mode == "beat") {
    for (;;) {
      if (!WTSVirtualChannelWrite(ch, "beat", 4, nullptr)) return done(3);
      usleep(50000);
    }
  }
  if (mode == "write" && argc == 6) {
    const long count = std::atol(argv[3]);
    const size_t size = static_cast<size_t>(std::atol(argv[4]));
    for (long i = 0; i < count; ++i) {
      std::string m(size, argv[5][0]);
      std::string number = std::to_string(i) + ":";
      m.replace(1, std::min(number.size(), size > 1 ? size - 1 : 0), number.substr(0, size - 1));
      if (!WTSVirtualChannelWrite(ch, m.data(), static_cast<uint32_t>(m.size()), nullptr)) {
        std::printf("%d\n", static_cast<int>(WtsChannelError()));
        return done(3);
      }
    }
  }
  return done(0);
}

// kavu-bench-channel-stamper NAME COUNT GAP_MS SIZE: a session program for the terminal server
// benchmark. Opens the static channel NAME, writes "ready", waits for one message from the
// client, then writes
// COUNT messages of SIZE bytes (at least 8), GAP_MS apart, each starting with the monotonic
// clock's time of its write in nanoseconds (8 bytes, little-endian), so that the client on the
// same host can tell how long each took to reach it. Stays until stopped.
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/sessions/wts_channel.h"

using namespace kavu::platform;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: kavu-bench-channel-stamper NAME COUNT GAP_MS SIZE\n");
    return 2;
  }
  const long count = std::atol(argv[2]);
  const long gap_ms = std::atol(argv[3]);
  const size_t size = std::max<size_t>(8, static_cast<size_t>(std::atol(argv[4])));
  WtsVirtualChannel* ch =
      WTSVirtualChannelOpen(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, argv[1]);
  if (ch == nullptr || !WTSVirtualChannelWrite(ch, "ready", 5, nullptr)) return 1;
  char start[64];
  uint32_t n = 0;
  while (!WTSVirtualChannelRead(ch, 1000, start, sizeof start, &n)) {
    if (WtsChannelError() != ChannelStatus::kTimeout) return 1;
  }
  std::string message(size, 's');
  for (long i = 0; i < count; ++i) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + ts.tv_nsec;
    for (int b = 0; b < 8; ++b) message[b] = static_cast<char>((ns >> (8 * b)) & 0xFF);
    if (!WTSVirtualChannelWrite(ch, message.data(), static_cast<uint32_t>(size), nullptr)) return 3;
    usleep(static_cast<useconds_t>(gap_ms * 1000));
  }
  for (;;) pause();
}

#pragma once

#include <unistd.h>

#include <atomic>
#include <string>

namespace kavu::client {

// A loopback address of this test process (127.A.B.x with A and B from its pid), a fresh one per
// call, so that peers of tests running side by side never meet.
inline std::string UniqueTestAddress() {
  static std::atomic<int> counter{0};
  int pid = static_cast<int>(getpid());
  return "127." + std::to_string(100 + pid % 150) + "." + std::to_string((pid / 150) % 250) + "." +
         std::to_string(60 + counter++ % 190);
}

}  // namespace kavu::client

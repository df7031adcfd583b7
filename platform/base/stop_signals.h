#pragma once

#include <signal.h>

#include <chrono>

namespace kavu::platform {

// SIGTERM and SIGINT as a request to stop, for a program run in the foreground. Blocks both in
// the calling thread, so construct it before any thread starts (threads inherit the mask), and
// then wait for them here.
class StopSignals {
 public:
  StopSignals();
  // Until a stop signal comes.
  void Wait();
  // True when a stop signal came within `limit`; false when the time ran out.
  bool WaitFor(std::chrono::milliseconds limit);

 private:
  sigset_t set_;
};

}  // namespace kavu::platform

/*
 * Turns SIGTERM and SIGINT into a wait. The constructor blocks them in the calling thread's mask,
 * and Wait and WaitFor take them with sigwait and sigtimedwait.
 */
#include "platform/base/stop_signals.h"

#include <pthread.h>

#include <cerrno>

namespace kavu::platform {

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

void StopSignals::Wait() {
  int signal_number = 0;
  while (sigwait(&set_, &signal_number) != 0) {
  }
}

bool StopSignals::WaitFor(std::chrono::milliseconds limit) {
  // For example, 1500 ms becomes 1 s and 500000000 ns.
  timespec wait{static_cast<time_t>(limit.count() / 1000),
                static_cast<long>(limit.count() % 1000) * 1000000L};
  while (true) {
    if (sigtimedwait(&set_, nullptr, &wait) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace kavu::platform

#pragma once

#include <QCoreApplication>
#include <chrono>
#include <thread>

namespace kavu::testing {

// Runs the widget thread's queue, where the control delivers its events, until `done` holds or
// `limit` passes.
template <typename F>
bool PumpUntil(F done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace kavu::testing

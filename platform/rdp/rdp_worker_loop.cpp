/*
 * Drives a libfreerdp2 client from one thread: each pass runs the tasks posted since the last
 * pass, waits up to 20 ms on the library's handles plus a manual-reset wake event, then lets the
 * library dispatch. Post and Stop set that event so a waiting pass returns early.
 */
#include "platform/rdp/rdp_worker_loop.h"

#include <freerdp/freerdp.h>
#include <winpr/handle.h>
#include <winpr/synch.h>

namespace kavu::platform {

RdpWorkerLoop::~RdpWorkerLoop() {
  if (wake_ != nullptr) CloseHandle(wake_);
}

bool RdpWorkerLoop::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = false;
  tasks_.clear();
  // Made once and kept across connections; only the destructor closes it.
  if (wake_ == nullptr) wake_ = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  return wake_ != nullptr;
}

bool RdpWorkerLoop::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (wake_ == nullptr) return false;
  tasks_.push_back(std::move(task));
  SetEvent(wake_);
  return true;
}

void RdpWorkerLoop::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = true;
  if (wake_ != nullptr) SetEvent(wake_);
}

bool RdpWorkerLoop::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

void RdpWorkerLoop::Run(freerdp* instance, const std::function<void()>& after_pass) {
  for (;;) {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
      // Reset under the lock before the tasks are taken, so a Post after this point sets it again
      // and the wait below returns at once.
      ResetEvent(wake_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
    HANDLE handles[64];
    // 63 leaves the last of the 64 slots for the wake event.
    DWORD count = freerdp_get_event_handles(instance->context, handles, 63);
    // With no handles to wait on the loop ends.
    if (count == 0) break;
    handles[count++] = wake_;
    WaitForMultipleObjects(count, handles, FALSE, 20);
    if (!freerdp_check_event_handles(instance->context) || freerdp_shall_disconnect(instance))
      break;
    if (after_pass) after_pass();
  }
}

}  // namespace kavu::platform

#pragma once

#include <deque>
#include <functional>
#include <mutex>

typedef struct rdp_freerdp freerdp;

namespace kavu::platform {

// The loop of the thread that owns a connected libfreerdp2 client: it waits on the library's
// handles, lets the library read and dispatch, and runs the tasks other threads post, since the
// library must only be driven from this one thread.
class RdpWorkerLoop {
 public:
  RdpWorkerLoop() = default;
  ~RdpWorkerLoop();
  RdpWorkerLoop(const RdpWorkerLoop&) = delete;
  RdpWorkerLoop& operator=(const RdpWorkerLoop&) = delete;

  // Ready for the next connection: not stopped, no tasks left; false when the event that wakes
  // the loop cannot be made.
  bool Reset();
  // Runs `task` on the loop's thread at its next pass; false when the loop has no wake event.
  bool Post(std::function<void()> task);
  // Ends the loop at its next pass; safe from any thread.
  void Stop();
  bool stopped() const;

  // Until a stop, the library's own end of the connection or a failed dispatch; `after_pass`
  // runs after each pass over the library's handles.
  void Run(freerdp* instance, const std::function<void()>& after_pass);

 private:
  mutable std::mutex mutex_;
  bool stop_ = false;
  std::deque<std::function<void()>> tasks_;
  void* wake_ = nullptr;
};

}  // namespace kavu::platform

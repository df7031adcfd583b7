#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace kavu::loadbalancer {

// Short pieces of work (a connection's commands, one peer's load) run on threads that are
// kept and reused: an idle thread takes the next piece, a new one starts only when none is
// idle, and a thread idle for half a minute, or beyond the few kept idle, ends. Starting a thread
// for each piece cost a kernel stack and a user stack to map, fault in and unmap, and each unmap
// stops every processor of the process to flush it: a cost that grew with every peer a BEST4 asks
// at once. The threads run on small stacks, so that the ones kept cost little memory.
inline constexpr size_t kWorkerStackBytes = 512 * 1024;
inline constexpr size_t kIdleWorkersKept = 16;

// Runs `work` on a worker; false, with nothing run, when no thread can be had.
bool RunOnWorker(std::function<void()> work);
// How many workers wait for work now (for tests: a worker whose piece has just ended is not
// idle until it is back for the next).
size_t IdleWorkers();

// Work handed to the workers and waited for together.
class WorkGroup {
 public:
  WorkGroup() = default;
  // Waits for what is still running.
  ~WorkGroup();
  WorkGroup(const WorkGroup&) = delete;
  WorkGroup& operator=(const WorkGroup&) = delete;

  // False, with nothing run, when no thread can be had.
  bool Run(std::function<void()> work);
  void Wait();

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  size_t running_ = 0;
};

}  // namespace kavu::loadbalancer

#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace kavu::loadbalancer {

// A thread for one short piece of work (a connection's commands, one peer's load), on a small
// stack. With the default stack of 8 MiB the C library keeps only a few ended threads' stacks
// for reuse, so every further thread maps a fresh stack, faults it in and unmaps it when it is
// joined, and each unmap stops every processor of the process to flush its mappings: a cost
// that grew with every peer a BEST4 asks at once.
class WorkerThread {
 public:
  static constexpr size_t kStackBytes = 512 * 1024;

  WorkerThread() = default;
  // Joins a thread that was neither joined nor detached.
  ~WorkerThread();
  WorkerThread(WorkerThread&& other) noexcept;
  WorkerThread& operator=(WorkerThread&&) = delete;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // False, with nothing started, when the system gives no thread.
  bool Start(std::function<void()> work);
  void Join();
  void Detach();

 private:
  pthread_t thread_{};
  bool joinable_ = false;
};

}  // namespace kavu::loadbalancer

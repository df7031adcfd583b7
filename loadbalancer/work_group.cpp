/*
 * Keeps one process-wide pool of detached worker threads on small stacks, and builds WorkGroup on
 * it to count pieces of work and wait for them. Run queues a job under the pool mutex, then either
 * wakes an idle worker or starts a thread. Each worker takes jobs from the front of the queue and
 * runs them unlocked. It ends when its idle wait times out or when enough others already wait.
 * WorkGroup counts a piece before handing it on, and the piece that brings the count to zero wakes
 * Wait.
 */
#include "loadbalancer/work_group.h"

#include <pthread.h>

#include <chrono>
#include <deque>

namespace kavu::loadbalancer {

namespace {

constexpr std::chrono::seconds kIdleLimit{30};

class WorkerPool {
 public:
  bool Run(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(work));
    // Compared with the queue length, not with zero: one idle worker and two queued jobs start a
    // thread, since one wake reaches one waiter.
    if (idle_ >= jobs_.size()) {
      wake_.notify_one();
      return true;
    }
    if (!StartThread()) {
      // The mutex is still held, so no worker has seen the job; removing it keeps a refused job
      // from running later.
      jobs_.pop_back();
      return false;
    }
    return true;
  }

  size_t idle() {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_;
  }

 private:
  bool StartThread() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, kWorkerStackBytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    bool started = pthread_create(
                       &thread, &attr,
                       [](void* pool) -> void* {
                         static_cast<WorkerPool*>(pool)->Loop();
                         return nullptr;
                       },
                       this) == 0;
    pthread_attr_destroy(&attr);
    return started;
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        if (idle_ >= kIdleWorkersKept) return;
        ++idle_;
        // The predicate covers spurious wakeups and a job taken first by another worker; false
        // means the full limit passed with the queue still empty.
        bool got = wake_.wait_for(lock, kIdleLimit, [this] { return !jobs_.empty(); });
        --idle_;
        if (!got) return;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // The work reports its own failures; the worker goes on.
      }
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
};

// Never destroyed: its threads may still wait on it while the process ends.
WorkerPool& Pool() {
  static WorkerPool* pool = new WorkerPool;
  return *pool;
}

}  // namespace

bool RunOnWorker(std::function<void()> work) { return Pool().Run(std::move(work)); }

size_t IdleWorkers() { return Pool().idle(); }

WorkGroup::~WorkGroup() { Wait(); }

bool WorkGroup::Run(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before handing on, so a Wait that runs before the worker starts still waits for this
    // piece.
    ++running_;
  }
  bool started = RunOnWorker([this, work = std::move(work)] {
    work();
    std::lock_guard<std::mutex> lock(mutex_);
    if (--running_ == 0) done_.notify_all();
  });
  if (!started) {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
  }
  return started;
}

void WorkGroup::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace kavu::loadbalancer

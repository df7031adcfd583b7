#include "platform/base/spawn_thread.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kavu::platform {

namespace {

struct Job {
  const std::function<void()>* work;
  bool done = false;
};

// Never destroyed: the thread runs until the process exits, past the static destructors.
struct SpawnThread {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Job*> jobs;

  SpawnThread() {
    // The thread takes none of the process's signals: they belong to the threads that wait for
    // them. Its children start with an open mask (RunExecStep).
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] { Loop(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return !jobs.empty(); });
      Job* job = jobs.front();
      jobs.pop_front();
      lock.unlock();
      (*job->work)();
      lock.lock();
      job->done = true;
      changed.notify_all();
    }
  }
};

}  // namespace

void RunOnSpawnThread(const std::function<void()>& work) {
  static SpawnThread* thread = new SpawnThread();
  Job job{&work};
  std::unique_lock<std::mutex> lock(thread->mutex);
  thread->jobs.push_back(&job);
  thread->changed.notify_all();
  thread->changed.wait(lock, [&] { return job.done; });
}

}  // namespace kavu::platform

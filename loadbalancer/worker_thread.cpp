/*
 * Starts one joinable pthread on a small stack, moving the work to the heap so that the new thread
 * owns and frees it. joinable_ is true only from a successful create until the next Join or
 * Detach. Start joins any earlier thread first, and a moved-from object gives up its thread.
 */
#include "loadbalancer/worker_thread.h"

#include <memory>

namespace kavu::loadbalancer {

namespace {

void* Run(void* arg) {
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(arg));
  (*work)();
  return nullptr;
}

}  // namespace

WorkerThread::~WorkerThread() { Join(); }

WorkerThread::WorkerThread(WorkerThread&& other) noexcept
    : thread_(other.thread_), joinable_(other.joinable_) {
  other.joinable_ = false;
}

bool WorkerThread::Start(std::function<void()> work) {
  Join();
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kStackBytes);
  auto* arg = new std::function<void()>(std::move(work));
  joinable_ = pthread_create(&thread_, &attr, Run, arg) == 0;
  pthread_attr_destroy(&attr);
  if (!joinable_) delete arg;
  return joinable_;
}

void WorkerThread::Join() {
  if (joinable_) pthread_join(thread_, nullptr);
  joinable_ = false;
}

void WorkerThread::Detach() {
  if (joinable_) pthread_detach(thread_);
  joinable_ = false;
}

}  // namespace kavu::loadbalancer

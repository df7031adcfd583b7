/*
 * Hands out keys made by background threads or, with size 0, by the callers themselves. One mutex
 * guards the queue of ready keys, the ordered set of waiting callers and the count of keys being
 * made, and every change is broadcast on one condition variable; only the caller first in the set
 * may take.
 */
#include "relay/key_pool.h"

#include <algorithm>

namespace kavu::relay {

// The reserve is a quarter of the size, rounded down: size 8 keeps 2 for rank 0, size 3 keeps
// none.
KeyPool::KeyPool(size_t size, Generator generate, std::chrono::milliseconds retry_after_failure,
                 size_t makers)
    : size_(size),
      reserve_(size / 4),
      makers_(std::max<size_t>(makers, 1)),
      generate_(std::move(generate)),
      retry_after_failure_(retry_after_failure) {
  if (size_ == 0) return;
  for (size_t i = 0; i < makers_; ++i) threads_.emplace_back([this] { Fill(); });
}

KeyPool::~KeyPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
}

size_t KeyPool::ready() const {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

size_t KeyPool::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void KeyPool::Wake() {
  // Under the lock, so that a waiter between its check and its wait does not miss it.
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

UniqueKey KeyPool::Take() { return Take(0, Clock::time_point::max(), nullptr); }

UniqueKey KeyPool::Take(size_t rank, Clock::time_point deadline,
                        const std::function<bool()>& give_up) {
  std::unique_lock lock(mutex_);
  const auto me = waiters_.emplace(rank, next_waiter_++).first;
  UniqueKey key;
  bool make = false;
  for (;;) {
    if (stopping_ || (give_up && give_up())) break;
    // A rank 0 caller arriving later sorts ahead of any ranked waiter, so a head held back by the
    // reserve does not block it.
    if (waiters_.begin() == me) {
      if (size_ == 0) {
        if (making_ < makers_) {
          ++making_;
          make = true;
          break;
        }
      } else if (keys_.size() > (rank == 0 ? 0 : reserve_)) {
        key = std::move(keys_.front());
        keys_.pop_front();
        break;
      } else if (failing_ && keys_.empty()) {
        break;
      }
    }
    if (deadline == Clock::time_point::max()) {
      changed_.wait(lock);
    } else if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      break;
    }
  }
  waiters_.erase(me);
  // The next in turn, and a maker that may fill the pool again.
  changed_.notify_all();
  if (!make) return key;
  lock.unlock();
  key = generate_();
  lock.lock();
  --making_;
  changed_.notify_all();
  return key;
}

void KeyPool::Fill() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Counting keys being made keeps several makers from overshooting: size 8 with 7 ready and 1
    // in making leaves the others asleep.
    changed_.wait(lock, [this] { return stopping_ || keys_.size() + making_ < size_; });
    if (stopping_) return;
    ++making_;
    lock.unlock();
    UniqueKey key = generate_();
    lock.lock();
    --making_;
    // Cleared by the next key made; while set and the pool is empty, the head Take gives up with
    // null.
    failing_ = !key;
    changed_.notify_all();
    if (key) {
      keys_.push_back(std::move(key));
    } else if (changed_.wait_for(lock, retry_after_failure_, [this] { return stopping_; })) {
      return;
    }
  }
}

}  // namespace kavu::relay

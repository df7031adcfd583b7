#include "relay/key_pool.h"

namespace kavu::relay {

KeyPool::KeyPool(size_t size, Generator generate, std::chrono::milliseconds retry_after_failure)
    : size_(size), generate_(std::move(generate)), retry_after_failure_(retry_after_failure) {
  if (size_ > 0) thread_ = std::thread([this] { Fill(); });
}

KeyPool::~KeyPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

size_t KeyPool::ready() const {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

UniqueKey KeyPool::Take() {
  {
    std::lock_guard lock(mutex_);
    if (!keys_.empty()) {
      UniqueKey key = std::move(keys_.front());
      keys_.pop_front();
      changed_.notify_all();
      return key;
    }
  }
  return generate_();
}

void KeyPool::Fill() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || keys_.size() < size_; });
    if (stopping_) return;
    lock.unlock();
    UniqueKey key = generate_();
    lock.lock();
    if (key) {
      keys_.push_back(std::move(key));
    } else if (changed_.wait_for(lock, retry_after_failure_, [this] { return stopping_; })) {
      return;
    }
  }
}

}  // namespace kavu::relay

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "relay/self_signed_cert.h"

namespace kavu::relay {

// Keys made ahead by a background thread, so that a connecting client does not wait for key
// generation. Each key is handed out once and never kept, so every connection still has a
// key that no other connection sees. When the pool is empty the caller makes its key itself.
class KeyPool {
 public:
  using Generator = std::function<UniqueKey()>;

  // `size` 0 makes every key on the caller's thread and starts no thread.
  explicit KeyPool(size_t size, Generator generate = GenerateRelayKey,
                   std::chrono::milliseconds retry_after_failure = std::chrono::seconds(1));
  ~KeyPool();
  KeyPool(const KeyPool&) = delete;
  KeyPool& operator=(const KeyPool&) = delete;

  // A key from the pool, else a new one; null only when generation fails.
  UniqueKey Take();

  size_t size() const { return size_; }
  size_t ready() const;

 private:
  void Fill();

  const size_t size_;
  const Generator generate_;
  const std::chrono::milliseconds retry_after_failure_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<UniqueKey> keys_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kavu::relay

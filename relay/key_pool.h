#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "relay/self_signed_cert.h"

namespace kavu::relay {

// Keys made ahead by background threads, so that a connecting client does not wait for key
// generation. Each key is handed out once and never kept, so every connection still has a
// key that no other connection sees. At most `makers` keys are made at once for the whole
// relay, however many connections want one; those that wait are served in turn: a lower rank
// first, then in the order they came. The last `reserve` keys ready go only to rank 0, so that
// a client whose address has used little of late finds a key ready while busier addresses wait.
class KeyPool {
 public:
  using Generator = std::function<UniqueKey()>;
  using Clock = std::chrono::steady_clock;

  // `size` 0 makes every key on the caller's thread (at most `makers` at once) and starts no
  // thread; otherwise `makers` threads keep `size` keys ready and callers never make one.
  explicit KeyPool(size_t size, Generator generate = GenerateRelayKey,
                   std::chrono::milliseconds retry_after_failure = std::chrono::seconds(1),
                   size_t makers = 1);
  ~KeyPool();
  KeyPool(const KeyPool&) = delete;
  KeyPool& operator=(const KeyPool&) = delete;

  // A key in its turn, of rank 0, waiting as long as it takes; null only when generation fails.
  UniqueKey Take();
  // A key in its turn; null when generation fails, at `deadline`, or once `give_up` (checked
  // whenever the pool changes and after Wake) says so.
  UniqueKey Take(size_t rank, Clock::time_point deadline, const std::function<bool()>& give_up);
  // Makes every waiting Take look at its `give_up` again.
  void Wake();

  size_t size() const { return size_; }
  size_t reserve() const { return reserve_; }
  size_t ready() const;
  // Callers waiting for their turn.
  size_t waiting() const;

 private:
  void Fill();

  const size_t size_;
  const size_t reserve_;
  const size_t makers_;
  const Generator generate_;
  const std::chrono::milliseconds retry_after_failure_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<UniqueKey> keys_;
  std::set<std::pair<size_t, uint64_t>> waiters_;  // rank, then arrival
  uint64_t next_waiter_ = 0;
  size_t making_ = 0;
  bool failing_ = false;  // the last key could not be made
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kavu::relay

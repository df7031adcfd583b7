#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include "relay/key_pool.h"

namespace kavu::relay::testing {

// Makes a key only when the test lets it (all of them once opened), and counts the keys
// waiting to be made at once.
class GatedKeyMaker {
 public:
  explicit GatedKeyMaker(std::function<UniqueKey()> make) : make_(std::move(make)) {}

  UniqueKey Make() {
    {
      std::unique_lock lock(mutex_);
      ++making_;
      most_ = std::max(most_, making_);
      changed_.wait(lock, [this] { return open_ || allowed_ > 0; });
      if (!open_) --allowed_;
      --making_;
    }
    return make_();
  }
  void Allow(int n) {
    std::lock_guard lock(mutex_);
    allowed_ += n;
    changed_.notify_all();
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int making() const {
    std::lock_guard lock(mutex_);
    return making_;
  }
  int most() const {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  std::function<UniqueKey()> make_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int allowed_ = 0;
  bool open_ = false;
  int making_ = 0;
  int most_ = 0;
};

}  // namespace kavu::relay::testing

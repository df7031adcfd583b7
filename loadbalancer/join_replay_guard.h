#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "shared/farm_key.h"

namespace kavu::loadbalancer {

// The freshness and replay check of signed ADDSVR lines: a request is taken only when its time
// stands within the window of this server's clock and its MAC was not taken before. A MAC is
// remembered for as long as its time could still pass the window; at most `capacity` at once,
// past which further joins are refused until older ones expire.
class JoinReplayGuard {
 public:
  using UnixNow = std::function<int64_t()>;
  enum class Verdict { kAccepted, kStale, kReplayed, kFull };

  explicit JoinReplayGuard(UnixNow now = nullptr, int64_t window_seconds = kAddServerWindowSeconds,
                           size_t capacity = 1024);

  // Only for a request whose MAC is valid: a forged MAC must not take a place.
  Verdict Admit(int64_t request_time, const std::string& mac);
  int64_t Now() const { return now_(); }

 private:
  UnixNow now_;
  int64_t window_;
  size_t capacity_;
  std::mutex mutex_;
  std::unordered_map<std::string, int64_t> seen_;  // MAC -> the last second it could pass
};

}  // namespace kavu::loadbalancer

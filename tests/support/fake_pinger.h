/*
 * Ping appends to asked() and timeouts() in call order, under the same mutex that guards the
 * results set by Set.
 */
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/net/pinger.h"

namespace kavu::testing {

// Answers each host (compared without case) with a set result, `fallback` for the rest, and
// records every host asked.
class FakePinger final : public platform::Pinger {
 public:
  // The value-initialised second member makes the default an empty result of kNoReply.
  platform::PingResult fallback{platform::PingStatus::kNoReply, {}};

  void Set(const std::string& host, platform::PingResult result) {
    std::lock_guard lock(mutex_);
    // The key is upper-cased, so Set("pc1") and then Set("PC1") leave one entry holding the later
    // result.
    results_[platform::ToUpperAscii(host)] = result;
  }
  platform::PingResult Ping(const std::string& host, std::chrono::milliseconds timeout) override {
    std::lock_guard lock(mutex_);
    // The host is recorded as given, not upper-cased, so tests see the caller's spelling.
    asked_.push_back(host);
    timeouts_.push_back(timeout);
    auto it = results_.find(platform::ToUpperAscii(host));
    return it == results_.end() ? fallback : it->second;
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::vector<std::chrono::milliseconds> timeouts() const {
    std::lock_guard lock(mutex_);
    return timeouts_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, platform::PingResult> results_;
  std::vector<std::string> asked_;
  std::vector<std::chrono::milliseconds> timeouts_;
};

}  // namespace kavu::testing

#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/machine/machine.h"

namespace kavu::platform {

struct LogonPaceRule {
  int max_failures = 5;
  Clock::Duration window = std::chrono::minutes(5);
  Clock::Duration wait = std::chrono::seconds(10);
  // Tries queued behind one another from one address never wait longer than this.
  Clock::Duration longest_wait = std::chrono::minutes(1);
  size_t max_keys = 1024;  // addresses and accounts the record keeps
};

// The pace of password checks on a machine, shared by every process that checks one through a
// record file under a file lock. Failures count per client address and per account (any
// domain, without case). Once either has `max_failures` failures within `window`, each further
// try waits: `wait` when the account is over, and from an address that is over the tries
// start `wait` apart. Tries are spaced, never refused. A try counts as a failure from its
// start until End says it succeeded, so that tries sent at once are paced too.
class LogonPace {
 public:
  struct Try {
    std::string address_key, account_key;
    Clock::TimePoint start{};  // when its check may run
    bool paced = false;
  };

  LogonPace(const Machine& machine, Clock& clock, LogonPaceRule rule = {});
  LogonPace(std::filesystem::path file, Clock& clock, LogonPaceRule rule = {});

  // Takes the place of one try; Wait, check, then End.
  Try Begin(std::string_view address, std::string_view account);
  // Sleeps until the try's start.
  void Wait(const Try& t);
  void End(const Try& t, bool failed);

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  Clock& clock_;
  LogonPaceRule rule_;
};

}  // namespace kavu::platform

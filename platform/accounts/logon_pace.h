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
  // No try waits longer than this, however many queue up.
  Clock::Duration longest_wait = std::chrono::minutes(1);
  size_t max_keys = 1024;  // addresses, accounts and pairs the record keeps
};

// The pace of password checks on a machine, shared by every process that checks one through a
// record file under a file lock. Failures count per account (any domain, without case) over
// all addresses and per (client address, account) pair. Once a pair has `max_failures`
// failures within `window`, its further tries start `wait` apart. Once an account has, its
// tries from addresses that failed within the window start `wait` apart, and those from
// addresses that did not take turns of their own, one per `wait`: a guesser's address does not
// slow another account's logon, nor a guessed account's logon from elsewhere by more than
// those turns. Tries are spaced, never refused, and never wait longer than `longest_wait`. A
// try counts as a failure from its start until End says it succeeded, so that tries sent at
// once are paced too.
class LogonPace {
 public:
  struct Try {
    std::string address_key, account_key, pair_key;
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

#include "platform/termsrv/client_logon_check.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/accounts/logon_pace.h"
#include "platform/accounts/logon_user.h"
#include "platform/base/clock.h"

namespace kavu::platform {

namespace {

// Whether the pace would hold a try of `account` from `address` back now. Asked of a copy of
// its record (written whole by rename, so a copy is never half of one), so that the asking
// takes no place in the pace's schedule.
bool PaceHolds(const Machine& machine, const std::string& address, const std::string& account) {
  const std::filesystem::path record = LogonPace(machine, SystemClock::Instance()).file();
  std::error_code ec;
  if (!std::filesystem::exists(record, ec)) return false;
  static std::atomic<unsigned> probes{0};
  std::filesystem::path copy = record;
  copy += ".probe-" + std::to_string(getpid()) + "-" + std::to_string(++probes);
  std::filesystem::path lock = copy;
  lock += ".lock";
  // What cannot be asked holds the try back.
  bool holds = true;
  if (std::filesystem::copy_file(record, copy, std::filesystem::copy_options::overwrite_existing,
                                 ec)) {
    holds = LogonPace(copy, SystemClock::Instance()).Begin(address, account).paced;
  }
  std::filesystem::remove(copy, ec);
  std::filesystem::remove(lock, ec);
  return holds;
}

}  // namespace

bool ClientPasswordChecks(const Machine& machine, const ClientInfo& client) {
  if (client.user.empty() || client.password.empty()) return false;
  // Only a try the pace would let go at once is checked here, and it takes no turn of the
  // pace: the logon library checks the same password next, in its turn, and counts it.
  if (PaceHolds(machine, client.client_address, client.user)) return false;
  std::string copy;
  copy.reserve(64);
  copy.assign(client.password);
  return LogonUser(machine, client.user, client.domain, std::move(copy));
}

}  // namespace kavu::platform

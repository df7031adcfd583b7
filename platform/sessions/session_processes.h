#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"

namespace kavu::platform {

// The environment entry that marks a process as one of a session's.
inline constexpr char kSessionEnvironmentName[] = "KAVU_SESSION";

// The session number of a KAVU_SESSION entry's value; nullopt when it is not a number.
std::optional<uint32_t> ParseSessionId(std::string_view text);
// The calling process's session: 0 when its environment names none, nullopt when the entry is
// not a number.
std::optional<uint32_t> CurrentSessionId();

// The live processes of `machine` whose environment names session `id`, and those of the
// process group `group` when it is not -1; never the caller, never a zombie.
std::vector<pid_t> SessionProcesses(const Machine& machine, uint32_t id, pid_t group = -1);

// The live processes below `root` in the process tree (never a zombie).
std::vector<pid_t> Descendants(pid_t root);

// The live processes below the caller in the process tree (never a zombie).
std::vector<pid_t> CallerDescendants();

// The live processes whose real, effective, saved or file-system uid is `uid`; never the
// caller, never a zombie.
std::vector<pid_t> UserProcesses(uid_t uid);

// Ends every process of session `id`: the process group of `group_leader` (when not -1) and
// every process marked with the session, and, when the caller is a child subreaper (the
// session's Winlogon host), every descendant of the caller, whatever it did to leave the group
// and the mark; SIGTERM first and SIGKILL for what is left after `grace`; never the caller,
// and never a process whose program name (ProcessProgramName) is one of `kept_programs`
// (compared without case; with a list, a process that cannot be named is left too). The
// caller's own children among them are reaped. True when none but those is left.
bool EndSessionProcesses(const Machine& machine, uint32_t id, pid_t group_leader,
                         std::chrono::milliseconds grace = std::chrono::seconds(2),
                         const std::vector<std::string_view>& kept_programs = {});

// Ends every process of the account `uid` of the emulated `machine`, SIGTERM first and SIGKILL
// after `grace`: a uid of the machine's own range belongs to its account alone. Nothing is done
// (false) for a uid outside the range, on a --host machine, for root and for the caller's own
// uid. True when none is left.
bool EndUserProcesses(const Machine& machine, uid_t uid,
                      std::chrono::milliseconds grace = std::chrono::seconds(1));

// Kills each of `pids` at once (never a group: 0 and below are passed over) and waits up to
// `wait` for them to be gone; the caller's own children among them are reaped. True when none is
// left.
bool KillProcesses(const std::vector<pid_t>& pids,
                   std::chrono::milliseconds wait = std::chrono::seconds(1));

// The programs a session's Winlogon host started, as the host's descendants. The host becomes
// their child subreaper, so that a program that forks and exits leaves its children to the host
// and not to init: a host with no child left has no descendant left. A thread reaps every child
// that ends as SIGCHLD reports it and then calls `changed`. One per process.
class SessionDescendants {
 public:
  static std::unique_ptr<SessionDescendants> Start(std::function<void()> changed,
                                                   std::string* error);
  ~SessionDescendants();
  SessionDescendants(const SessionDescendants&) = delete;
  SessionDescendants& operator=(const SessionDescendants&) = delete;

  // The children alive now are the host's own (helpers of its windows, before the user's
  // programs): they never keep the session.
  void SetAsideCurrent();
  // Whether a child that was not set aside is still there.
  bool Any();
  // The caller's children, from its threads' child lists in /proc/self.
  static std::vector<pid_t> Children();

 private:
  SessionDescendants(int wake, int stop, std::function<void()> changed);
  void Reap();

  const int wake_;  // the read end of SIGCHLD's pipe
  const int stop_;
  std::function<void()> changed_;
  mutable std::mutex mutex_;
  std::set<pid_t> set_aside_;
  std::thread reaper_;
};

}  // namespace kavu::platform

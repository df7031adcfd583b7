#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/descriptors.h"

namespace kavu::platform {

struct ChildLaunch {
  std::vector<std::string> argv;  // argv[0] is the program's full path; no shell
  std::vector<std::string> env;   // the whole environment ("NAME=value")
  std::filesystem::path output;   // stdout and stderr are appended here; empty: /dev/null
  bool output_to_stderr = false;  // stdout and stderr on the caller's stderr instead
  int pass_fd = -1;               // handed to the program as descriptor 3 when set
  bool new_session = false;       // a session of its own rather than only a process group
  // Sent to the program when the caller's process ends, however it ends (0: none).
  int parent_death_signal = 0;
  // The user it runs as (none: the caller's own); it is not started when that fails.
  std::optional<ProcessIdentity> identity;
};

// Starts a program as a child of the caller, in a process group of its own, with stdin on
// /dev/null and no other descriptor of the caller. Returns its pid, or -1 with `error` set when
// it could not be run (the exec failure is reported back, not only the fork's).
pid_t SpawnChild(const ChildLaunch& launch, std::string* error);

// True while the child runs; reaps it when it has ended.
bool ChildRunning(pid_t pid);

// Ends a child: SIGTERM, then SIGKILL to its group once `grace` has passed, and reaps it.
void StopChild(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(2));
// Ends children together, as StopChild ends one: they share one grace.
void StopChildren(const std::vector<pid_t>& pids,
                  std::chrono::milliseconds grace = std::chrono::seconds(2));

// The full path of a program found in PATH (absolute entries only) or, failing that, in /usr/bin
// and /bin; empty when none is executable.
std::filesystem::path FindProgram(const std::string& name);

}  // namespace kavu::platform

#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kavu::platform {

struct ChildLaunch {
  std::vector<std::string> argv;  // argv[0] is the program's full path; no shell
  std::vector<std::string> env;   // the whole environment ("NAME=value")
  std::filesystem::path output;   // stdout and stderr are appended here; empty: /dev/null
  int pass_fd = -1;               // handed to the program as descriptor 3 when set
};

// Starts a program as a child of the caller, in a process group of its own, with stdin on
// /dev/null and no other descriptor of the caller. Returns its pid, or -1 with `error` set when
// it could not be run (the exec failure is reported back, not only the fork's).
pid_t SpawnChild(const ChildLaunch& launch, std::string* error);

// True while the child runs; reaps it when it has ended.
bool ChildRunning(pid_t pid);

// Ends a child: SIGTERM, then SIGKILL to its group once `grace` has passed, and reaps it.
void StopChild(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(2));

// The full path of a program found in PATH (absolute entries only) or, failing that, in /usr/bin
// and /bin; empty when none is executable.
std::filesystem::path FindProgram(const std::string& name);

}  // namespace kavu::platform

#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kavu::platform {

// The Unix identity a started program takes on: its uid, its gid and its supplementary groups.
struct ProcessIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// Reads exactly `size` bytes, going on after interruptions; false at an end or error first.
bool ReadFully(int fd, void* buf, size_t size);
// Writes all `size` bytes, going on after interruptions; false when the descriptor took less.
bool WriteFully(int fd, const void* buf, size_t size);
// The strings as the null-ended pointer array that exec takes; valid while `strings` lives.
std::vector<char*> ExecPointers(std::vector<std::string>& strings);

// This process's environment with the `replace` entries in place of those of the same name.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& replace);

// What a child started as `identity` has to change: the identity itself for a root caller,
// nothing for a caller that is that uid already. False with `error` set for another caller,
// which cannot start a program as someone else.
bool IdentityDrop(const ProcessIdentity& identity, const ProcessIdentity** drop,
                  std::string* error);

// What a forked child does to become the program: stdin on /dev/null, stdout and stderr
// appended to `output` (made with `output_mode`; /dev/null when it cannot be opened and
// `null_if_output_fails`; both on the parent's stderr when null) or on `output_fd` when that is
// 0 or more, `pass_fd` as descriptor 3,
// `cwd` as its directory when set, no other descriptor of the parent but `report_fd`, no signal
// blocked and SIGPIPE at its default. With `drop` it takes on that identity (groups, gid, then
// uid) after its descriptors are set and before it changes folder, and when any step fails it
// is not run at all. With a `parent_death_signal` the child gets that signal
// when the thread that forked it ends, and ends at once when `parent` is gone already. Only
// async-signal-safe calls: everything it reads is prepared before the fork. When the program
// cannot be run the errno goes to `report_fd` (which closes on exec) and the child ends with
// 127.
struct ExecStep {
  char** argv = nullptr;
  char** envp = nullptr;
  const char* output = "/dev/null";
  int output_fd = -1;
  int parent_death_signal = 0;
  pid_t parent = 0;
  mode_t output_mode = 0600;
  bool null_if_output_fails = false;
  const char* cwd = nullptr;
  int pass_fd = -1;
  int report_fd = -1;
  const ProcessIdentity* drop = nullptr;
};
[[noreturn]] void RunExecStep(const ExecStep& step);

}  // namespace kavu::platform

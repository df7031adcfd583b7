#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/sessions/program_match.h"

namespace kavu::session {

struct SessionProcess {
  pid_t pid = 0;
  std::string name;  // the program name of its executable (ProgramNameFromPath)
  uint32_t session = 0;
  platform::ProcessImage image;  // for the processes of one session only
};

// A process followed to its end through a descriptor of its own: the end is told without
// reading the process table, and the descriptor never stands for another process of the same id.
class WatchedProcess {
 public:
  explicit WatchedProcess(pid_t pid);
  ~WatchedProcess();
  WatchedProcess(WatchedProcess&& other) noexcept;
  WatchedProcess& operator=(WatchedProcess&& other) noexcept;
  WatchedProcess(const WatchedProcess&) = delete;
  WatchedProcess& operator=(const WatchedProcess&) = delete;

  // False when the process had gone or the system gives no such descriptor.
  bool ok() const { return fd_ >= 0; }
  pid_t pid() const { return pid_; }
  // Whether it has not ended yet.
  bool Running() const;

 private:
  pid_t pid_ = 0;
  int fd_ = -1;
};

// The live processes of `machine` in session `filter`, or of every session for -1; never the
// caller. False when the process table cannot be read.
bool EnumerateSessionProcesses(const platform::Machine& machine, int64_t filter,
                               std::vector<SessionProcess>* out);

}  // namespace kavu::session

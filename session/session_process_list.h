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

// The live processes of `machine` in session `filter`, or of every session for -1; never the
// caller. False when the process table cannot be read.
bool EnumerateSessionProcesses(const platform::Machine& machine, int64_t filter,
                               std::vector<SessionProcess>* out);

}  // namespace kavu::session

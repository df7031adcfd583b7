#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/machine/machine.h"

namespace kavu::platform {

// The environment entry that marks a process as one of a session's.
inline constexpr char kSessionEnvironmentName[] = "KAVU_SESSION";

// The live processes of `machine` whose environment names session `id`, and those of the
// process group `group` when it is not -1; never the caller, never a zombie.
std::vector<pid_t> SessionProcesses(const Machine& machine, uint32_t id, pid_t group = -1);

// Ends every process of session `id`: the process group of `group_leader` (when not -1) and
// every process marked with the session, SIGTERM first and SIGKILL for what is left after
// `grace`. True when none is left.
bool EndSessionProcesses(const Machine& machine, uint32_t id, pid_t group_leader,
                         std::chrono::milliseconds grace = std::chrono::seconds(2));

}  // namespace kavu::platform

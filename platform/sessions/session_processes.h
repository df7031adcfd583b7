#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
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

// Ends every process of session `id`: the process group of `group_leader` (when not -1) and
// every process marked with the session, SIGTERM first and SIGKILL for what is left after
// `grace`; never the caller. True when none is left.
bool EndSessionProcesses(const Machine& machine, uint32_t id, pid_t group_leader,
                         std::chrono::milliseconds grace = std::chrono::seconds(2));

}  // namespace kavu::platform

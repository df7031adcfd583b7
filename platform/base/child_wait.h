#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace kavu::platform {

// Waits for the caller's child `pid` to end and reaps it, until `deadline` when one is given.
// True when it has ended (its wait status in `*status` when asked) or is no child of the
// caller's to wait for; false when the deadline came first, leaving it running.
bool WaitForChild(pid_t pid,
                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                  int* status = nullptr);

}  // namespace kavu::platform

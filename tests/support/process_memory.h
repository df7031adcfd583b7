#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kavu::testing {

// Which of `texts` (ASCII) a live process holds anywhere in its readable memory, as UTF-8 or as
// UTF-16LE. Reads /proc/PID/mem, which needs root (or the process's own user, while it is
// dumpable); nullopt when its memory cannot be read at all.
std::optional<std::vector<std::string>> TextsInMemory(pid_t pid,
                                                      const std::vector<std::string>& texts);

// Whether a process of the caller's user is dumpable, as a process of that user without the
// right to trace others sees it: it may read a dumpable one's memory and not the other's.
// nullopt when that cannot be tried.
std::optional<bool> ProcessIsDumpable(pid_t pid);

// The file name of a process's executable (a program rebuilt while it runs keeps its name);
// empty when the process is gone or cannot be read.
std::string ProcessExecutableName(pid_t pid);

}  // namespace kavu::testing

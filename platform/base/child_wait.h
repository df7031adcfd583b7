#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kavu::platform {

// Waits for the caller's child `pid` to end and reaps it, until `deadline` when one is given.
// True when it has ended (its wait status in `*status` when asked) or is no child of the
// caller's to wait for; false when the deadline came first, leaving it running.
bool WaitForChild(pid_t pid,
                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                  int* status = nullptr);

// Reaps `pid` once it has ended, blocking until then with `block`: 1 ended (its wait status in
// `*status` when asked), 0 still running, -1 no child of the caller's to wait for. Every reap
// of the platform's waits goes through it, so that the child watcher hears of each end.
int ReapChild(pid_t pid, bool block, int* status = nullptr);

// The words of the line a program logs for a child that ended by a signal, as ChildSignalLine
// writes it: "child NAME (pid N) ended by signal S (SIGNAME)".
inline constexpr char kChildSignalWords[] = "ended by signal";
std::string ChildSignalLine(const std::string& program, pid_t pid, int signal);

// Called with each child that ReapChild reaps after it ended by a signal: its pid, its program
// name (as the kernel knows it) and the signal. Not for a child that the caller was ending
// (MarkChildStopping) and that ended by SIGTERM or SIGKILL. One watcher per process; an empty
// one stops watching. It runs on the thread that reaps.
using ChildSignalWatcher = std::function<void(pid_t pid, const std::string& program, int signal)>;
void WatchChildSignals(ChildSignalWatcher watcher);

// The caller is about to end its child `pid` by SIGTERM or SIGKILL: such an end is not news.
void MarkChildStopping(pid_t pid);

}  // namespace kavu::platform

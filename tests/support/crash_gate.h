#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavu::testing {

// The crash gate: every test binary fails a test during which a process of the programs it
// started crashed. It looks at what the test support watches (every TempDir, with the machines
// in it, and the output files of ChildProcess and StartTerminalServer) and at how the processes
// a test started itself ended. When a test ends, the lines found since it began fail it.

// Whether a process that ended by `signal` crashed: the signals of a fault or an abort
// (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGXCPU, SIGXFSZ). SIGKILL, SIGTERM,
// SIGINT, SIGHUP and SIGQUIT are what a test or a server sends to end a process on purpose.
bool IsCrashSignal(int signal);

// The lines of `text` that tell of a crash: a child that ended by a crash signal (the line of
// ChildSignalLine, as the terminal server logs it and writes it to the event log), a sanitizer's
// report, or the C library's message for a corrupted heap ("double free or corruption",
// "corrupted size vs. prev_size", "free(): invalid pointer") or a smashed stack.
std::vector<std::string> CrashLines(std::string_view text);

// Watches the .out and .log files in `path` (a file, or a folder and every folder below it)
// from now on.
void WatchForCrashes(const std::filesystem::path& path);
// Looks once more at what is watched at or below `path` and stops watching it: before it is
// removed.
void ReleaseCrashWatch(const std::filesystem::path& path);
// A process the test support started and reaped ended with wait status `status`.
void NoteProcessEnd(const std::string& program, pid_t pid, int status);

// Looks at everything watched and returns what was found since the last call (or since the
// test began); what it returns no longer fails the test. For the gate's own tests.
std::vector<std::string> TakeCrashFindings();

}  // namespace kavu::testing

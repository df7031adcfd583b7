#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/machine.h"

namespace kavu::platform {

// What a process runs, as /proc tells it.
struct ProcessImage {
  pid_t pid = 0;
  std::string executable;         // the target of /proc/PID/exe
  std::vector<std::string> args;  // its first arguments (argv[0] first), at most three
};

// A process as it started: its pid and its start time (field 22 of /proc/PID/stat), which
// tells it from a later process given the same pid.
struct StartedProcess {
  pid_t pid = 0;
  uint64_t start_time = 0;

  bool operator==(const StartedProcess&) const = default;
};

// The live process `pid` as it started; nullopt when it is gone or a zombie.
std::optional<StartedProcess> StartedProcessOf(pid_t pid);

// nullopt when the process is gone or its executable cannot be read.
std::optional<ProcessImage> ReadProcessImage(pid_t pid);
// The program name (ProgramNameFromPath) of the process's executable.
std::optional<std::string> ProcessProgramName(pid_t pid);

// A program as a command line names it, to be told among running processes. A process runs it
// when its executable is the command's program resolved through its links, when its argv[0]
// has the name of the command's file (as written, or at the end of its links), or when it is
// the interpreter of the command's script running that script, or when it is the process the
// program was started as. Resolved once, when made: matching reads nothing but the process's
// image and, for the started process, its start time.
class ProgramMatch {
 public:
  // The program of `command_line`, found as the session's programs are started (a path of the
  // machine, or a bare name in the program folders). When it is not there, its name stands for
  // it: the executable's name or argv[0]'s.
  static ProgramMatch FromCommandLine(const Machine& machine, std::string_view command_line);
  // A program known by its name only (ProgramNameFromPath of an executable).
  static ProgramMatch FromName(std::string name);

  const std::string& name() const { return name_; }
  const std::filesystem::path& target() const { return target_; }
  bool Matches(const ProcessImage& process) const;
  // Matches only as the process the program was started as: it runs something else by now.
  bool MatchesOnlyAsStarted(const ProcessImage& process) const;

  // Counts `process` as the program as long as it lives, whatever it runs by then: the process
  // the program was started as, which a wrapper may have made a program of another name.
  void CountStartedProcess(const StartedProcess& process) { started_ = process; }
  const std::optional<StartedProcess>& started_process() const { return started_; }

  bool operator==(const ProgramMatch& other) const {
    return name_ == other.name_ && target_ == other.target_ && by_command_ == other.by_command_ &&
           started_ == other.started_;
  }

 private:
  bool MatchesProgram(const ProcessImage& process) const;
  bool RunsScript(const ProcessImage& process) const;
  bool IsStartedProcess(const ProcessImage& process) const;

  std::string name_;
  bool by_command_ = false;
  std::filesystem::path target_;       // empty when the program was not found
  std::string target_name_;            // the program name of the target's file
  std::filesystem::path interpreter_;  // when the target is a script: what its "#!" runs
  std::optional<StartedProcess> started_;
};

}  // namespace kavu::platform

#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kavu::testing {

// A program a test starts. The destructor stops it (SIGTERM, then SIGKILL after two seconds)
// so that no process outlives its test, even when the test fails. Its output file is watched by
// the crash gate, and a crash of the program fails the test.
class ChildProcess {
 public:
  // `env` entries ("NAME=value") are added to the test's own environment; with `output` the
  // program's stdout and stderr are appended to that file.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               const std::string& cwd = "", const std::string& output = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits up to `limit` for the process to end; its exit code, or -1 when it has not ended
  // (or died from a signal).
  int Wait(std::chrono::milliseconds limit);
  void Stop();

 private:
  std::string program_;
  std::string output_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
};

// Kills and reaps, when it goes, every process in `pids`: for a test that hands the processes
// it starts to the code under test, which may have ended and reaped them already.
class KillAtScopeEnd {
 public:
  explicit KillAtScopeEnd(const std::vector<pid_t>& pids) : pids_(pids) {}
  ~KillAtScopeEnd();
  KillAtScopeEnd(const KillAtScopeEnd&) = delete;
  KillAtScopeEnd& operator=(const KillAtScopeEnd&) = delete;

 private:
  const std::vector<pid_t>& pids_;
};

// Sends SIGTERM to the process group of a ChildProcess (its pid) when it goes, so that what the
// child's script started ends with it. Made after the child, it goes first, while the child's
// pid still names its group.
class ProcessGroupStop {
 public:
  explicit ProcessGroupStop(pid_t group) : group_(group) {}
  ~ProcessGroupStop();
  ProcessGroupStop(const ProcessGroupStop&) = delete;
  ProcessGroupStop& operator=(const ProcessGroupStop&) = delete;

 private:
  pid_t group_;
};

// Holds a process still (SIGSTOP) for a scope and lets it go on (SIGCONT) however the scope
// ends: what a window manager leaves for a moment stays until the test has looked.
class HeldProcess {
 public:
  explicit HeldProcess(pid_t pid);
  ~HeldProcess();
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_;
  bool held_ = false;
};

// Runs a program to its end (bounded by `limit`) and returns its exit code and stdout.
struct RunResult {
  int exit_code = -1;
  std::string output;
};
RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(30));

// Waits (bounded) until a TCP connection to address:port is accepted, as a service that a test
// started comes up.
bool WaitUntilListening(const std::string& address, uint16_t port,
                        std::chrono::milliseconds limit = std::chrono::seconds(20));

// Polls `done` every 10 ms until it holds or `limit` passes.
template <typename F>
bool WaitUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace kavu::testing

#include <thread>

template <typename F>
bool kavu::testing::WaitUntil(F done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

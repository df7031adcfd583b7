/*
 * Starts the programs a test needs, ends them, and reports how they ended to the crash gate. Spawn
 * forks each program into its own process group, with the test's environment plus extra entries
 * and optional redirection of stdout and stderr. ChildProcess registers its output file with the
 * crash gate for its lifetime and calls NoteProcessEnd when it reaps the program itself.
 * RunProgram captures stdout through a pipe under one deadline. The scope guards signal a pid or a
 * group when they are destroyed.
 */
#include "tests/support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/base/descriptors.h"
#include "tests/support/crash_gate.h"

extern char** environ;

namespace kavu::testing {

namespace {

pid_t Spawn(std::vector<std::string> argv, const std::vector<std::string>& extra_env,
            const std::string& cwd, int stdout_fd, int stderr_fd = -1) {
  // The environment and the argument pointers are prepared before the fork.
  std::vector<std::string> env = platform::EnvironmentWith(extra_env);
  std::vector<char*> argp = platform::ExecPointers(argv);
  std::vector<char*> envp = platform::ExecPointers(env);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // setpgid is called in both child and parent, so the group exists whichever of them runs
    // first, and a kill(-pid) then reaches what the program starts.
    setpgid(0, 0);
    if (stdout_fd >= 0) dup2(stdout_fd, 1);
    if (stderr_fd >= 0) dup2(stderr_fd, 2);
    // The child exits 126 when the directory change fails and 127 when execve returns.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::string& cwd,
                           const std::string& output)
    : program_(argv.empty() ? std::string() : argv[0]), output_(output) {
  int fd = -1;
  if (!output.empty()) {
    // O_APPEND lets several children share one file. O_CLOEXEC keeps this descriptor out of the
    // child's exec, while its dup2 copies on 1 and 2 stay open.
    fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + output);
    WatchForCrashes(output);
  }
  pid_ = Spawn(argv, env, cwd, fd, fd);
  // The child holds its own copies, so the parent's descriptor is no longer needed after the fork.
  if (fd >= 0) close(fd);
}

ChildProcess::~ChildProcess() {
  Stop();
  if (!output_.empty()) ReleaseCrashWatch(output_);
}

ProcessGroupStop::~ProcessGroupStop() {
  if (group_ > 0) kill(-group_, SIGTERM);
}

HeldProcess::HeldProcess(pid_t pid) : pid_(pid) { held_ = pid_ > 0 && kill(pid_, SIGSTOP) == 0; }

HeldProcess::~HeldProcess() {
  if (held_) kill(pid_, SIGCONT);
}

bool ChildProcess::running() {
  if (reaped_) return false;
  // WNOHANG lets running() poll without blocking.
  pid_t r = waitpid(pid_, &status_, WNOHANG);
  // Reaped by someone else (the code under test ends and reaps its session's processes): it is
  // gone, and its pid may be another process's by now.
  if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
  // Only a reap done here yields a real status to report.
  if (r == pid_) NoteProcessEnd(program_, pid_, status_);
  return !reaped_;
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Polls every 5 ms. A timeout and a death by signal both give -1.
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void ChildProcess::Stop() {
  if (pid_ <= 0 || !running()) return;
  kill(pid_, SIGTERM);
  // SIGKILL goes to the group first, so what the program started ends too, and then to the pid
  // itself.
  if (Wait(std::chrono::seconds(2)) == -1 && running()) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(2));
  }
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     std::chrono::milliseconds limit) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // stderr is left as the test's own, so only stdout is captured.
  pid_t pid = Spawn(argv, env, "", fds[1]);
  // Closing the parent's write end lets read see end of file once the child and its descendants
  // close theirs.
  close(fds[1]);
  RunResult result;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout or a poll error stops reading. An end of file or a read error does the same below.
    if (ready <= 0) break;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // Past the deadline the child is killed and reaped, and the result keeps exit_code -1 without a
  // NoteProcessEnd.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= end) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  NoteProcessEnd(argv[0], pid, status);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool WaitUntilListening(const std::string& address, uint16_t port,
                        std::chrono::milliseconds limit) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return false;
  return WaitUntil(
      [&] {
        // Each attempt uses a fresh socket. Success means something accepted the connection on
        // that address and port.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
      },
      limit);
}

KillAtScopeEnd::~KillAtScopeEnd() {
  for (pid_t pid : pids_) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);  // at once for what is no child of ours
  }
}

}  // namespace kavu::testing

/*
 * Starts, checks, stops and finds child programs. SpawnChild prepares argv, environment, output
 * path and identity drop before forking, then has the child run RunExecStep. An exec failure comes
 * back as an errno over a close-on-exec pipe, and a full read of that value is treated as the
 * child failing to start. StopChildren sends SIGTERM, waits out a grace period, then kills
 * survivors and their process groups and reaps again. FindProgram looks through PATH's absolute
 * entries, then /usr/bin and /bin.
 */
#include "platform/desktop/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/child_wait.h"
#include "platform/base/descriptors.h"
#include "platform/base/spawn_thread.h"

namespace kavu::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The children of `pids` that have not ended by `deadline`; those that have are reaped.
std::vector<pid_t> Reap(const std::vector<pid_t>& pids, Clock::time_point deadline) {
  // All children share one deadline, so the whole call waits at most until that deadline, not that
  // long per child.
  std::vector<pid_t> left;
  for (pid_t pid : pids) {
    if (!WaitForChild(pid, deadline)) left.push_back(pid);
  }
  return left;
}

}  // namespace

pid_t SpawnChild(const ChildLaunch& launch, std::string* error) {
  if (launch.argv.empty()) {
    *error = "no program";
    return -1;
  }
  // Everything the child needs is prepared here: after fork only async-signal-safe calls.
  std::vector<std::string> argv = launch.argv;
  std::vector<std::string> env = launch.env;
  std::vector<char*> argp = ExecPointers(argv);
  std::vector<char*> envp = ExecPointers(env);
  std::string output = launch.output.empty() ? "/dev/null" : launch.output.string();
  const ProcessIdentity* drop = nullptr;
  if (launch.identity && !IdentityDrop(*launch.identity, &drop, error)) return -1;

  int fds[2];
  // Close-on-exec means a successful exec closes the child's write end, leaving the parent's read
  // with nothing.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  // Taken before fork and passed to the child as step.parent, since after fork getpid would give
  // the child's own pid.
  const pid_t parent = getpid();
  pid_t pid = -1;
  int fork_error = 0;
  auto start = [&] {
    pid = fork();
    // errno is saved at once, before any later call can overwrite it.
    fork_error = errno;
    if (pid != 0) return;
    close(fds[0]);
    // The child leads a new session or its own process group, so kill(-pid) in StopChildren
    // reaches what it starts.
    if (launch.new_session) {
      setsid();
    } else {
      setpgid(0, 0);
    }
    ExecStep step;
    step.argv = argp.data();
    step.envp = envp.data();
    step.output = launch.output_to_stderr ? nullptr : output.c_str();
    step.pass_fd = launch.pass_fd;
    step.report_fd = fds[1];
    step.parent_death_signal = launch.parent_death_signal;
    step.parent = parent;
    step.drop = drop;
    RunExecStep(step);
  };
  // The signal comes when the forking thread ends: only the spawn thread lasts as long as we do.
  if (launch.parent_death_signal != 0) {
    RunOnSpawnThread(start);
  } else {
    start();
  }
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(fork_error);
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  // The parent sets the group as well, so the group exists before this returns, whichever of
  // parent and child runs first.
  if (!launch.new_session) setpgid(pid, pid);
  // The parent must close its write end, or the read below would never see end of file after the
  // child's exec.
  close(fds[1]);
  int exec_error = 0;
  bool failed = ReadFully(fds[0], &exec_error, sizeof exec_error);
  close(fds[0]);
  if (failed) {
    // A child whose exec failed is reaped, waiting at most 2 seconds, before the error is
    // returned.
    WaitForChild(pid, Clock::now() + std::chrono::seconds(2));
    *error = "cannot run " + launch.argv[0] + ": " + std::strerror(exec_error);
    return -1;
  }
  return pid;
}

// A pid of 0 or below is never reported as running.
bool ChildRunning(pid_t pid) { return pid > 0 && ReapChild(pid, false) == 0; }

void StopChild(pid_t pid, std::chrono::milliseconds grace) { StopChildren({pid}, grace); }

void StopChildren(const std::vector<pid_t>& pids, std::chrono::milliseconds grace) {
  std::vector<pid_t> running;
  for (pid_t pid : pids) {
    if (ChildRunning(pid)) running.push_back(pid);
  }
  for (pid_t pid : running) {
    MarkChildStopping(pid);
    kill(pid, SIGTERM);
  }
  running = Reap(running, Clock::now() + grace);
  for (pid_t pid : running) {
    // A negative pid signals the child's whole process group; the second kill reaches the child
    // even if it left that group.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
  // A last wait of up to 5 seconds; children still not reaped are not tried again.
  Reap(running, Clock::now() + std::chrono::seconds(5));
}

std::filesystem::path FindProgram(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string all = path;
    size_t start = 0;
    // The <= lets a trailing empty entry be read, so "/a:" yields "/a" and then an empty entry,
    // which is skipped.
    while (start <= all.size()) {
      size_t end = all.find(':', start);
      if (end == std::string::npos) end = all.size();
      std::string dir = all.substr(start, end - start);
      // Relative entries would search the current directory.
      if (!dir.empty() && dir[0] == '/') dirs.push_back(dir);
      start = end + 1;
    }
  }
  dirs.push_back("/usr/bin");
  dirs.push_back("/bin");
  for (const std::string& dir : dirs) {
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    // The candidate must be executable and a regular file, so a directory that merely has search
    // permission is skipped.
    if (access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) {
      return candidate;
    }
  }
  // An empty path means no candidate was found.
  return {};
}

}  // namespace kavu::platform

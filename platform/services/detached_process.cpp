/*
 * Starts a program through a double fork so that it is never a child of the caller. The first
 * child either joins the requested process group or starts its own session, then forks the real
 * program. It writes that program's pid into a close-on-exec pipe and exits at once, so the caller
 * only has to reap this first child. The program's process runs RunExecStep with everything
 * prepared before the first fork. The caller reads the pid from the pipe and treats a second int
 * on it as the errno of a failed exec.
 */
#include "platform/services/detached_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/descriptors.h"

namespace kavu::platform {

pid_t SpawnDetached(const DetachedLaunch& launch, std::string* error) {
  if (launch.argv.empty()) {
    *error = "no program";
    return -1;
  }
  // Everything the children need is prepared here: after fork only async-signal-safe calls.
  std::vector<std::string> argv = launch.argv;
  std::vector<std::string> env = launch.env;
  // These pointer arrays point into the local copies above, which live on unchanged in both
  // children's copied memory.
  std::vector<char*> argp = ExecPointers(argv);
  std::vector<char*> envp = ExecPointers(env);
  std::string cwd = launch.cwd.string();
  std::string output = launch.output.string();
  const ProcessIdentity* drop = nullptr;
  // The identity is resolved before forking; when that fails, -1 is returned with the error
  // IdentityDrop wrote.
  if (launch.identity && !IdentityDrop(*launch.identity, &drop, error)) return -1;

  int fds[2];
  // Both ends are close-on-exec, so the program inherits neither and a successful exec closes the
  // write end, which ends the parent's read at EOF.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  pid_t middle = fork();
  if (middle < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (middle == 0) {
    close(fds[0]);
    // A process_group of 0, or a setpgid that fails, leads to a new session instead.
    if (launch.process_group <= 0 || setpgid(0, launch.process_group) != 0) setsid();
    pid_t child = fork();
    // Exiting without writing the pid makes the parent's first read come up short, which it
    // reports as "fork failed".
    if (child < 0) _exit(1);
    if (child > 0) {
      WriteFully(fds[1], &child, sizeof child);
      _exit(0);
    }
    // The program starts with no signal blocked, whatever the caller blocks.
    ExecStep step;
    step.argv = argp.data();
    step.envp = envp.data();
    step.output = output.c_str();
    step.output_fd = launch.output_fd;
    step.pass_fd = launch.pass_fd;
    step.output_mode = 0644;
    step.null_if_output_fails = true;
    step.cwd = cwd.empty() ? nullptr : cwd.c_str();
    step.report_fd = fds[1];
    step.drop = drop;
    RunExecStep(step);
  }
  // The parent's copy of the write end must be closed, or its reads would never see EOF.
  close(fds[1]);
  pid_t child = -1;
  bool have_pid = ReadFully(fds[0], &child, sizeof child);
  int exec_error = 0;
  bool failed = ReadFully(fds[0], &exec_error, sizeof exec_error);
  close(fds[0]);
  int status = 0;
  // Reaps the first child, retrying when a signal interrupts the wait.
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!have_pid) {
    *error = "fork failed";
    return -1;
  }
  if (failed) {
    *error = "cannot run " + launch.argv[0] + ": " + std::strerror(exec_error);
    return -1;
  }
  return child;
}

}  // namespace kavu::platform

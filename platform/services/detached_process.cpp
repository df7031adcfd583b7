#include "platform/services/detached_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavu::platform {

namespace {

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

bool ReadAll(int fd, void* buf, size_t size) {
  auto* p = static_cast<char*>(buf);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void WriteAll(int fd, const void* buf, size_t size) {
  const auto* p = static_cast<const char*>(buf);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

pid_t SpawnDetached(const DetachedLaunch& launch, std::string* error) {
  if (launch.argv.empty()) {
    *error = "no program";
    return -1;
  }
  // Everything the children need is prepared here: after fork only async-signal-safe calls.
  std::vector<std::string> argv = launch.argv;
  std::vector<std::string> env = launch.env;
  std::vector<char*> argp = Pointers(argv);
  std::vector<char*> envp = Pointers(env);
  std::string cwd = launch.cwd.string();
  std::string output = launch.output.string();
  // The program starts with no signal blocked, whatever the caller blocks.
  sigset_t no_signals;
  sigemptyset(&no_signals);

  int fds[2];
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
    setsid();
    pid_t child = fork();
    if (child < 0) _exit(1);
    if (child > 0) {
      WriteAll(fds[1], &child, sizeof child);
      _exit(0);
    }
    int err = 0;
    int in = open("/dev/null", O_RDONLY);
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out < 0) out = open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
      err = errno;
    } else if (chdir(cwd.c_str()) != 0) {
      err = errno;
    } else {
      // Leave the caller's descriptors behind (the pipe closes itself on exec).
      unsigned keep = static_cast<unsigned>(fds[1]);
      if (keep > 3) close_range(3, keep - 1, 0);
      close_range(keep + 1, ~0U, 0);
      sigprocmask(SIG_SETMASK, &no_signals, nullptr);
      execve(argp[0], argp.data(), envp.data());
      err = errno;
    }
    WriteAll(fds[1], &err, sizeof err);
    _exit(127);
  }
  close(fds[1]);
  pid_t child = -1;
  bool have_pid = ReadAll(fds[0], &child, sizeof child);
  int exec_error = 0;
  bool failed = ReadAll(fds[0], &exec_error, sizeof exec_error);
  close(fds[0]);
  int status = 0;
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

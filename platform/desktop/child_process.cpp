#include "platform/desktop/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/base/descriptors.h"

namespace kavu::platform {

namespace {

// Waits up to `limit` for the child to end; true once it has been reaped.
bool Reap(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (ChildRunning(pid)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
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
  sigset_t no_signals;
  sigemptyset(&no_signals);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    close(fds[0]);
    setpgid(0, 0);
    int err = 0;
    int report = fds[1];
    // The report pipe must not sit on descriptor 3 when that one is handed over.
    if (report <= 3) report = fcntl(report, F_DUPFD_CLOEXEC, 4);
    int in = open("/dev/null", O_RDONLY);
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (report < 0 || in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
        dup2(out, 2) < 0 ||
        (launch.pass_fd >= 0 && launch.pass_fd != 3 && dup2(launch.pass_fd, 3) < 0) ||
        (launch.pass_fd == 3 && fcntl(3, F_SETFD, 0) < 0)) {
      err = errno;
    } else {
      int first = launch.pass_fd >= 0 ? 4 : 3;
      unsigned keep = static_cast<unsigned>(report);
      if (keep > static_cast<unsigned>(first)) close_range(first, keep - 1, 0);
      close_range(keep + 1, ~0U, 0);
      sigprocmask(SIG_SETMASK, &no_signals, nullptr);
      execve(argp[0], argp.data(), envp.data());
      err = errno;
    }
    WriteFully(report, &err, sizeof err);
    _exit(127);
  }
  setpgid(pid, pid);
  close(fds[1]);
  int exec_error = 0;
  bool failed = ReadFully(fds[0], &exec_error, sizeof exec_error);
  close(fds[0]);
  if (failed) {
    Reap(pid, std::chrono::seconds(2));
    *error = "cannot run " + launch.argv[0] + ": " + std::strerror(exec_error);
    return -1;
  }
  return pid;
}

bool ChildRunning(pid_t pid) {
  if (pid <= 0) return false;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

void StopChild(pid_t pid, std::chrono::milliseconds grace) {
  if (!ChildRunning(pid)) return;
  kill(pid, SIGTERM);
  if (Reap(pid, grace)) return;
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  Reap(pid, std::chrono::seconds(5));
}

std::filesystem::path FindProgram(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string all = path;
    size_t start = 0;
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
    if (access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) {
      return candidate;
    }
  }
  return {};
}

}  // namespace kavu::platform

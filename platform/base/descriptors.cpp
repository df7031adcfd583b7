#include "platform/base/descriptors.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace kavu::platform {

bool ReadFully(int fd, void* buf, size_t size) {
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

bool WriteFully(int fd, const void* buf, size_t size) {
  const auto* p = static_cast<const char*>(buf);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::vector<char*> ExecPointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& replace) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& r : replace) replaced = replaced || r.rfind(name, 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), replace.begin(), replace.end());
  return env;
}

bool IdentityDrop(const ProcessIdentity& identity, const ProcessIdentity** drop,
                  std::string* error) {
  *drop = nullptr;
  if (geteuid() == 0) {
    *drop = &identity;
    return true;
  }
  if (identity.uid == geteuid()) return true;
  *error = "only root starts a program as uid " + std::to_string(identity.uid);
  return false;
}

namespace {

// Groups first, the uid last: once the uid is given up the others cannot change. A process
// that could take root back has not dropped.
bool TakeIdentity(const ProcessIdentity& identity) {
  errno = 0;
  if (setgroups(identity.groups.size(), identity.groups.data()) != 0) return false;
  if (setresgid(identity.gid, identity.gid, identity.gid) != 0) return false;
  if (setresuid(identity.uid, identity.uid, identity.uid) != 0) return false;
  if (identity.uid != 0 && (setuid(0) == 0 || geteuid() != identity.uid)) {
    errno = EPERM;
    return false;
  }
  return true;
}

}  // namespace

[[noreturn]] void RunExecStep(const ExecStep& step) {
  if (step.parent_death_signal != 0) {
    // A parent that died before the signal was armed is seen as a new parent.
    if (prctl(PR_SET_PDEATHSIG, step.parent_death_signal) != 0 || getppid() != step.parent)
      _exit(127);
  }
  int err = 0;
  int report = step.report_fd;
  // The report pipe must not sit on descriptor 3 when that one is handed over.
  if (report <= 3) report = fcntl(report, F_DUPFD_CLOEXEC, 4);
  int in = open("/dev/null", O_RDONLY);
  int out = step.output_fd >= 0 ? fcntl(step.output_fd, F_DUPFD_CLOEXEC, 3)
            : step.output == nullptr
                ? fcntl(2, F_DUPFD_CLOEXEC, 0)
                : open(step.output, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, step.output_mode);
  if (out < 0 && step.null_if_output_fails) out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (report < 0 || in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 ||
      (step.pass_fd >= 0 && step.pass_fd != 3 && dup2(step.pass_fd, 3) < 0) ||
      (step.pass_fd == 3 && fcntl(3, F_SETFD, 0) < 0)) {
    err = errno;
  } else if (step.drop != nullptr && !TakeIdentity(*step.drop)) {
    err = errno != 0 ? errno : EPERM;
  } else if (step.cwd != nullptr && chdir(step.cwd) != 0) {
    err = errno;
  } else {
    // Leave the parent's descriptors behind (the report pipe closes itself on exec).
    int first = step.pass_fd >= 0 ? 4 : 3;
    unsigned keep = static_cast<unsigned>(report);
    if (keep > static_cast<unsigned>(first)) close_range(first, keep - 1, 0);
    close_range(keep + 1, ~0U, 0);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    // An ignored SIGPIPE would carry over into the program (services ignore it).
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &default_action, nullptr);
    execve(step.argv[0], step.argv, step.envp);
    err = errno;
  }
  WriteFully(report, &err, sizeof err);
  _exit(127);
}

}  // namespace kavu::platform

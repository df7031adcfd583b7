#include "platform/base/child_wait.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace kavu::platform {

namespace {

// Children being ended by their parent; bounded, as a parent may mark a child that another
// wait reaps.
constexpr size_t kMaxStopping = 4096;

std::mutex watch_mutex;
ChildSignalWatcher* watcher = nullptr;  // guarded by watch_mutex
std::set<pid_t>* stopping = nullptr;    // guarded by watch_mutex; never destroyed

bool Watched() {
  std::lock_guard<std::mutex> lock(watch_mutex);
  return watcher != nullptr;
}

// Whether `pid` was being stopped; it is forgotten.
bool WasStopping(pid_t pid) {
  std::lock_guard<std::mutex> lock(watch_mutex);
  return stopping != nullptr && stopping->erase(pid) > 0;
}

std::string ProgramName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name.empty() ? "?" : name;
}

int Reap(pid_t pid, int flags, int* status) {
  int s = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &s, flags);
  } while (r < 0 && errno == EINTR);
  if (r == pid) {
    if (status != nullptr) *status = s;
    return 1;
  }
  return r < 0 ? -1 : 0;
}

}  // namespace

std::string ChildSignalLine(const std::string& program, pid_t pid, int signal) {
  const char* abbrev = sigabbrev_np(signal);
  return "child " + program + " (pid " + std::to_string(pid) + ") " + kChildSignalWords + " " +
         std::to_string(signal) + " (" + (abbrev != nullptr ? "SIG" + std::string(abbrev) : "?") +
         ")";
}

void WatchChildSignals(ChildSignalWatcher w) {
  std::lock_guard<std::mutex> lock(watch_mutex);
  delete watcher;
  watcher = w ? new ChildSignalWatcher(std::move(w)) : nullptr;
}

void MarkChildStopping(pid_t pid) {
  std::lock_guard<std::mutex> lock(watch_mutex);
  if (watcher == nullptr) return;
  if (stopping == nullptr) stopping = new std::set<pid_t>();
  if (stopping->size() < kMaxStopping) stopping->insert(pid);
}

int ReapChild(pid_t pid, bool block, int* status) {
  if (pid <= 0) return -1;  // never a group: waitpid would take 0 and -1 for more than one
  const int flags = block ? 0 : WNOHANG;
  if (!Watched()) return Reap(pid, flags, status);
  // A look first, leaving it a zombie, while its name can still be read.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | flags);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (info.si_pid == 0) return 0;
  const bool signalled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
  const std::string program = signalled ? ProgramName(pid) : std::string();
  int s = 0;
  const int reaped = Reap(pid, 0, &s);
  if (reaped != 1) return reaped;
  if (status != nullptr) *status = s;
  const bool was_stopping = WasStopping(pid);
  const int ended_by = WIFSIGNALED(s) ? WTERMSIG(s) : 0;
  if (ended_by != 0 && !(was_stopping && (ended_by == SIGTERM || ended_by == SIGKILL))) {
    ChildSignalWatcher call;
    {
      std::lock_guard<std::mutex> lock(watch_mutex);
      if (watcher != nullptr) call = *watcher;
    }
    if (call) call(pid, program, ended_by);
  }
  return 1;
}

bool WaitForChild(pid_t pid, std::optional<std::chrono::steady_clock::time_point> deadline,
                  int* status) {
  if (pid <= 0) return true;
  if (!deadline) {
    ReapChild(pid, true, status);
    return true;
  }
  // A pidfd becomes readable when the child ends; without one (an old kernel), look every 10 ms.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  for (;;) {
    if (ReapChild(pid, false, status) != 0) {
      ended = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= *deadline) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return ended;
}

}  // namespace kavu::platform

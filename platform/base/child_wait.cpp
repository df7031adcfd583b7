#include "platform/base/child_wait.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace kavu::platform {

namespace {

// One reap without blocking: 1 ended, 0 running, -1 no child to wait for.
int ReapNow(pid_t pid, int* status) {
  int s = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &s, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid) {
    if (status != nullptr) *status = s;
    return 1;
  }
  return r < 0 ? -1 : 0;
}

}  // namespace

bool WaitForChild(pid_t pid, std::optional<std::chrono::steady_clock::time_point> deadline,
                  int* status) {
  if (pid <= 0) return true;  // never a group: waitpid would take 0 and -1 for more than one
  if (!deadline) {
    int s = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &s, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid && status != nullptr) *status = s;
    return true;
  }
  // A pidfd becomes readable when the child ends; without one (an old kernel), look every 10 ms.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  for (;;) {
    const int reaped = ReapNow(pid, status);
    if (reaped != 0) {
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

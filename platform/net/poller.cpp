/*
 * Wraps an epoll set and a nonblocking eventfd that is registered under the largest uint64_t id,
 * so that Wake from any thread ends a Wait. Open must succeed before Watch, Change, Forget or Wait
 * are used. The destructor closes whichever of the two descriptors was made. Wait drains the
 * eventfd when it fires and reports only the other ids with their event bits.
 */
#include "platform/net/poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace kavu::platform {

namespace {

// The header gives these constants as plain numbers, and events pass to and from epoll unchanged,
// so this check keeps the two in step.
static_assert(Poller::kReadable == EPOLLIN && Poller::kPeerClosed == EPOLLRDHUP);

// The wake-up's id: no caller's.
constexpr uint64_t kWakeId = std::numeric_limits<uint64_t>::max();
// At most 64 events are taken per Wait; any further ready descriptors are reported by the next
// call.
constexpr int kMaxReady = 64;

bool Control(int epoll_fd, int op, int fd, uint32_t events, uint64_t id) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  return ::epoll_ctl(epoll_fd, op, fd, &ev) == 0;
}

}  // namespace

Poller::~Poller() {
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool Poller::Open(std::string* error) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ < 0 || wake_fd_ < 0 ||
      !Control(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, EPOLLIN, kWakeId)) {
    // A descriptor already made before the failure stays open until the destructor closes it.
    if (error != nullptr) *error = std::string("epoll: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool Poller::Watch(int fd, uint32_t events, uint64_t id) {
  return Control(epoll_fd_, EPOLL_CTL_ADD, fd, events, id);
}

bool Poller::Change(int fd, uint32_t events, uint64_t id) {
  return Control(epoll_fd_, EPOLL_CTL_MOD, fd, events, id);
}

void Poller::Forget(int fd) { ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

// Writes to a nonblocking eventfd never block, and a failed write is ignored.
void Poller::Wake() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

bool Poller::Wait(int timeout_ms, std::vector<Ready>* ready) {
  ready->clear();
  epoll_event events[kMaxReady];
  const int n = ::epoll_wait(epoll_fd_, events, kMaxReady, timeout_ms);
  // A signal makes Wait return true with ready empty; any other error returns false and leaves
  // errno as epoll_wait set it.
  if (n < 0) return errno == EINTR;
  for (int i = 0; i < n; ++i) {
    // Reading the eventfd resets its counter to zero, so several Wakes before a Wait give a single
    // wake-up, and the next Wait can block again.
    if (events[i].data.u64 == kWakeId) {
      uint64_t count;
      (void)!::read(wake_fd_, &count, sizeof count);
    } else {
      ready->push_back({events[i].data.u64, events[i].events});
    }
  }
  return true;
}

}  // namespace kavu::platform

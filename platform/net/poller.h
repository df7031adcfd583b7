#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavu::platform {

// One thread's wait for its sockets (an epoll set), with a wake-up that any thread may ring.
// Each watched descriptor carries an id of the caller's, given back when it is ready. Watching
// and forgetting may be done from any thread.
class Poller {
 public:
  // The events to watch for and that come back, as their epoll bits.
  static constexpr uint32_t kReadable = 0x001;     // EPOLLIN
  static constexpr uint32_t kPeerClosed = 0x2000;  // EPOLLRDHUP: the peer shut its side down

  struct Ready {
    uint64_t id;
    uint32_t events;
  };

  Poller() = default;
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Makes the set and its wake-up; false with `error` set when they cannot be had.
  bool Open(std::string* error);
  // Adds `fd` (0 for `events` watches nothing until Change) or changes what it is watched for.
  bool Watch(int fd, uint32_t events, uint64_t id);
  bool Change(int fd, uint32_t events, uint64_t id);
  void Forget(int fd);
  // Ends the wait that is under way, or the next one.
  void Wake();
  // Waits up to `timeout_ms` (-1: until something is ready or Wake) and fills `ready` with the
  // descriptors that are; a wake-up is taken here and leaves `ready` empty, as does a signal.
  // False, with errno set, when the wait fails.
  bool Wait(int timeout_ms, std::vector<Ready>* ready);

 private:
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
};

}  // namespace kavu::platform

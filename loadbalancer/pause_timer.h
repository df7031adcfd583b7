#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "loadbalancer/client_connection.h"
#include "platform/net/poller.h"

namespace kavu::loadbalancer {

// Holds connections through the pause after a reply without a thread each: one thread waits on
// an epoll set for the nearest deadline. At its deadline a connection with nothing left is
// closed; one with lines still to answer goes back through `resume`. A connection whose client
// has closed its side, with nothing left to answer, is closed at once.
class PauseTimer {
 public:
  using Clock = std::chrono::steady_clock;
  using Resume = std::function<void(std::unique_ptr<ClientConnection>)>;
  using Log = std::function<void(const std::string&)>;

  PauseTimer(Resume resume, Log log);
  ~PauseTimer();
  PauseTimer(const PauseTimer&) = delete;
  PauseTimer& operator=(const PauseTimer&) = delete;

  bool Start();
  // Closes every connection still held.
  void Stop();

  void Hold(std::unique_ptr<ClientConnection> connection, Clock::time_point until);
  size_t held() const;

 private:
  struct Entry {
    std::unique_ptr<ClientConnection> connection;
    bool watched = false;
  };
  void Run();
  // Under the lock: takes the connection out of the set.
  std::unique_ptr<ClientConnection> Take(uint64_t id);

  Resume resume_;
  Log log_;
  platform::Poller poller_;
  mutable std::mutex mutex_;
  std::map<uint64_t, Entry> entries_;
  using Deadline = std::pair<Clock::time_point, uint64_t>;
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines_;
  uint64_t next_id_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kavu::loadbalancer

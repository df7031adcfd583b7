#include "loadbalancer/pause_timer.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace kavu::loadbalancer {

namespace {
constexpr uint64_t kWakeId = 0;
}

PauseTimer::PauseTimer(Resume resume, Log log) : resume_(std::move(resume)), log_(std::move(log)) {}

PauseTimer::~PauseTimer() {
  Stop();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool PauseTimer::Start() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ < 0 || wake_fd_ < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) return false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void PauseTimer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

size_t PauseTimer::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void PauseTimer::Hold(std::unique_ptr<ClientConnection> connection, Clock::time_point until) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;  // the connection closes here
  uint64_t id = next_id_++;
  Entry entry;
  // With nothing left to answer, the client's close ends the hold early. A connection with more
  // lines is not watched: a client that only shut down its sending side still gets its replies.
  if (connection->pending.empty()) {
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    ev.data.u64 = id;
    entry.watched = ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, connection->stream.fd(), &ev) == 0;
  }
  entry.connection = std::move(connection);
  entries_.emplace(id, std::move(entry));
  bool earliest = deadlines_.empty() || until < deadlines_.top().first;
  deadlines_.emplace(until, id);
  if (earliest) {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
}

std::unique_ptr<ClientConnection> PauseTimer::Take(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  std::unique_ptr<ClientConnection> connection = std::move(it->second.connection);
  if (it->second.watched) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, connection->stream.fd(), nullptr);
  entries_.erase(it);
  return connection;
}

void PauseTimer::Run() {
  epoll_event events[64];
  for (;;) {
    int timeout_ms = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      if (!deadlines_.empty()) {
        auto wait = deadlines_.top().first - Clock::now();
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        timeout_ms = ms < 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, 60000));
      }
    }
    int n = ::epoll_wait(epoll_fd_, events, 64, timeout_ms);
    std::vector<std::unique_ptr<ClientConnection>> closing;
    std::vector<std::unique_ptr<ClientConnection>> resuming;
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeId) {
          uint64_t count;
          (void)!::read(wake_fd_, &count, sizeof count);
          continue;
        }
        if (auto c = Take(events[i].data.u64)) closing.push_back(std::move(c));
      }
      Clock::time_point now = Clock::now();
      while (!deadlines_.empty() && deadlines_.top().first <= now) {
        uint64_t id = deadlines_.top().second;
        deadlines_.pop();
        std::unique_ptr<ClientConnection> c = Take(id);
        if (!c) continue;
        while (!c->pending.empty() && c->pending.front().empty()) {
          lines.push_back("Client data was empty");
          c->pending.pop_front();
        }
        if (c->pending.empty()) {
          closing.push_back(std::move(c));
        } else {
          resuming.push_back(std::move(c));
        }
      }
    }
    // Outside the lock: closing sockets, logging and handing back may take a while.
    closing.clear();
    for (const std::string& line : lines) log_(line);
    for (auto& c : resuming) resume_(std::move(c));
  }
}

}  // namespace kavu::loadbalancer

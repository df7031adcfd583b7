/*
 * Parks client connections until a deadline on one background thread instead of one thread each.
 * Hold files the connection under a new id in entries_, pushes its deadline on a min-heap and
 * wakes the poller when that deadline is now the earliest. Run sleeps on the poller until the
 * nearest deadline or a peer close, takes due or closed connections out under the lock, then
 * closes, logs or hands them to resume outside it. Start comes before Hold; Stop, also run by the
 * destructor, ends the thread and drops whatever is still held.
 */
#include "loadbalancer/pause_timer.h"

#include <cstdint>

namespace kavu::loadbalancer {

PauseTimer::PauseTimer(Resume resume, Log log) : resume_(std::move(resume)), log_(std::move(log)) {}

PauseTimer::~PauseTimer() { Stop(); }

bool PauseTimer::Start() {
  // Without an open poller no thread starts and Start reports false.
  if (!poller_.Open(nullptr)) return false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void PauseTimer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second Stop, such as the destructor's after an explicit one, returns here.
    if (stopping_) return;
    stopping_ = true;
  }
  // Wake breaks the thread out of its wait so it sees stopping_ and returns, letting the join
  // finish.
  poller_.Wake();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  // Destroying the entries drops every connection still held.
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
    entry.watched = poller_.Watch(connection->stream.fd(), platform::Poller::kPeerClosed, id);
  }
  entry.connection = std::move(connection);
  entries_.emplace(id, std::move(entry));
  // Waking only for a new earliest deadline suffices: the thread already sleeps no later than the
  // old earliest.
  bool earliest = deadlines_.empty() || until < deadlines_.top().first;
  deadlines_.emplace(until, id);
  if (earliest) poller_.Wake();
}

std::unique_ptr<ClientConnection> PauseTimer::Take(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  std::unique_ptr<ClientConnection> connection = std::move(it->second.connection);
  // The descriptor leaves the poller's set before the connection can be closed.
  if (it->second.watched) poller_.Forget(connection->stream.fd());
  entries_.erase(it);
  return connection;
}

void PauseTimer::Run() {
  std::vector<platform::Poller::Ready> ready;
  for (;;) {
    // -1 waits without a timeout while nothing is held.
    int timeout_ms = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      if (!deadlines_.empty()) {
        auto wait = deadlines_.top().first - Clock::now();
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        // A due deadline polls at once and a far one is capped at 60 s, after which the loop just
        // recomputes; 1.2 ms left rounds up to 2 ms.
        timeout_ms = ms < 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, 60000));
      }
    }
    poller_.Wait(timeout_ms, &ready);
    std::vector<std::unique_ptr<ClientConnection>> closing;
    std::vector<std::unique_ptr<ClientConnection>> resuming;
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const platform::Poller::Ready& r : ready) {
        // A connection already taken at its deadline gives null here and is skipped; a heap entry
        // whose connection was taken on close is skipped the same way below.
        if (auto c = Take(r.id)) closing.push_back(std::move(c));
      }
      Clock::time_point now = Clock::now();
      while (!deadlines_.empty() && deadlines_.top().first <= now) {
        uint64_t id = deadlines_.top().second;
        deadlines_.pop();
        std::unique_ptr<ClientConnection> c = Take(id);
        if (!c) continue;
        // Each empty line is answered only by a log line and dropped, so a connection holding
        // nothing but empty lines is closed.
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

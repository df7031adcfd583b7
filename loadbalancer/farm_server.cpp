#include "loadbalancer/farm_server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "loadbalancer/work_group.h"

namespace kavu::loadbalancer {

namespace {

using SteadyClock = std::chrono::steady_clock;

// One read takes at most this much, as the protocol's receive buffer does.
constexpr size_t kReadSize = 32700;
// Accepts per wake-up of the reader, so that a flood of connections cannot starve the reads.
constexpr int kAcceptsPerWake = 64;
// How long the listener rests when the system refuses a connection (out of descriptors).
constexpr std::chrono::milliseconds kAcceptRest{50};

constexpr uint64_t kListenerId = 1;

int WaitMs(SteadyClock::duration left) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, 60000));
}

}  // namespace

FarmServer::FarmServer(FarmServerOptions options, Processor processor, Log log)
    : options_(std::move(options)),
      processor_(std::move(processor)),
      log_(std::move(log)),
      timer_(
          [this](std::unique_ptr<ClientConnection> c) {
            Count(c->peer_address);
            Spawn(std::move(c));
          },
          [this](const std::string& line) { log_(line); }) {}

FarmServer::~FarmServer() { Close(); }

bool FarmServer::Open(std::string* error) {
  listener_ = platform::TcpListener::Bind(options_.address, options_.port, options_.backlog, error);
  if (!listener_) return false;
  auto fail = [&](const std::string& what) {
    if (error != nullptr) *error = what + ": " + std::strerror(errno);
    listener_.reset();
    return false;
  };
  if (!poller_.Open(nullptr) ||
      !poller_.Watch(listener_->fd(), platform::Poller::kReadable, kListenerId)) {
    return fail("epoll");
  }
  if (!timer_.Start()) return fail("pause timer");
  reader_thread_ = std::thread([this] { ReaderLoop(); });
  return true;
}

void FarmServer::Close() {
  if (stopping_.exchange(true)) return;
  poller_.Wake();
  if (reader_thread_.joinable()) reader_thread_.join();
  listener_.reset();
  timer_.Stop();
  // A connection thread inside a handler finishes its command first.
  std::unique_lock<std::mutex> lock(threads_mutex_);
  threads_done_.wait_for(lock, std::chrono::seconds(30), [this] { return threads_ == 0; });
}

size_t FarmServer::waiting() const {
  std::lock_guard<std::mutex> lock(counts_mutex_);
  return counted_;
}

void FarmServer::Count(const std::string& address) {
  std::lock_guard<std::mutex> lock(counts_mutex_);
  ++counted_;
  ++per_address_[address];
}

void FarmServer::Uncount(const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(counts_mutex_);
    --counted_;
    auto it = per_address_.find(address);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  }
  // A place came free: the reader gives it to a queued connection.
  if (queued_ > 0) poller_.Wake();
}

size_t FarmServer::Counted(const std::string& address) const {
  std::lock_guard<std::mutex> lock(counts_mutex_);
  auto it = per_address_.find(address);
  return it != per_address_.end() ? it->second : 0;
}

void FarmServer::ReaderLoop() {
  std::string buffer(kReadSize, '\0');
  read_buffer_ = &buffer;
  std::vector<platform::Poller::Ready> ready;
  while (!stopping_) {
    SteadyClock::time_point now = SteadyClock::now();
    int timeout = -1;
    if (!oldest_.empty()) {
      timeout =
          WaitMs(reading_.at(oldest_.front()).connection->accepted + options_.line_timeout - now);
    }
    bool resting = accept_paused_until_ != SteadyClock::time_point{};
    if (resting) {
      int rest = WaitMs(accept_paused_until_ - now);
      timeout = timeout < 0 ? rest : std::min(timeout, rest);
    }
    if (std::optional<SteadyTime> due = QueuesDue(now)) {
      int left = WaitMs(*due - now);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    if (!poller_.Wait(timeout, &ready)) {
      log_("Cannot wait for connections - " + std::string(std::strerror(errno)));
      break;
    }
    for (size_t i = 0; i < ready.size() && !stopping_; ++i) {
      if (ready[i].id == kListenerId) {
        AcceptWaiting();
      } else {
        ReadFrom(ready[i].id);
      }
    }
    CloseTimedOut();
    ServeQueues();
    if (resting && SteadyClock::now() >= accept_paused_until_) {
      accept_paused_until_ = {};
      poller_.Change(listener_->fd(), platform::Poller::kReadable, kListenerId);
    }
  }
  // Connections still without a line close here.
  for (auto& [id, r] : reading_) Uncount(r.connection->peer_address);
  reading_.clear();
  oldest_.clear();
  queues_.clear();
  queued_ = 0;
  read_buffer_ = nullptr;
}

void FarmServer::AcceptWaiting() {
  for (int i = 0; i < kAcceptsPerWake && !stopping_; ++i) {
    std::string error;
    std::optional<platform::TcpStream> stream = listener_->TryAccept(&error);
    if (!stream) {
      if (!error.empty()) {
        log_("Cannot accept connection - " + error);
        // The connection stays queued; the listener rests rather than spinning on it.
        poller_.Change(listener_->fd(), 0, kListenerId);
        accept_paused_until_ = SteadyClock::now() + kAcceptRest;
      }
      return;
    }
    auto c = std::make_unique<ClientConnection>(std::move(*stream));
    c->accepted = SteadyClock::now();
    c->peer_address = c->stream.PeerAddress();
    c->local_address = c->stream.LocalAddress();
    Admit(std::move(c));
  }
}

void FarmServer::Admit(std::unique_ptr<ClientConnection> c) {
  size_t total = 0;
  size_t from_address = 0;
  {
    std::lock_guard<std::mutex> lock(counts_mutex_);
    total = counted_;
    auto it = per_address_.find(c->peer_address);
    if (it != per_address_.end()) from_address = it->second;
  }
  // Beyond its address's share a connection waits for a place of that address, after the
  // ones already waiting: clients behind one address are served in turn, not reset.
  const std::string address = c->peer_address;
  if (from_address >= options_.max_per_address || queues_.count(address) > 0) {
    if (queued_ >= options_.max_connections) {
      log_("Connection from " + address + " closed - " + std::to_string(queued_.load()) +
           " connections wait for a place already");
      return;
    }
    queues_[address].push_back(std::move(c));
    ++queued_;
    ServeQueue(address, SteadyClock::now());
    return;
  }
  // One silent client must not shut the others out: at the cap the connection that has waited
  // longest without a whole line makes room.
  if (total >= options_.max_connections) {
    std::string full = std::to_string(total) + " connections are waiting already";
    std::optional<uint64_t> room = OldestReading(nullptr);
    if (!room) {
      log_("Connection from " + address + " closed - " + full);
      return;
    }
    std::unique_ptr<ClientConnection> old = StopReading(*room);
    log_("Connection from " + old->peer_address + " closed without a whole line - " + full);
    Uncount(old->peer_address);
  }
  StartReading(std::move(c));
}

void FarmServer::StartReading(std::unique_ptr<ClientConnection> c) {
  uint64_t id = next_id_++;
  if (!poller_.Watch(c->stream.fd(), platform::Poller::kReadable | platform::Poller::kPeerClosed,
                     id)) {
    log_("Connection from " + c->peer_address + " closed - " + std::strerror(errno));
    return;
  }
  Count(c->peer_address);
  oldest_.push_back(id);
  reading_.emplace(id, Reading{std::move(c), std::prev(oldest_.end())});
}

void FarmServer::ServeQueue(const std::string& address, SteadyTime now) {
  auto it = queues_.find(address);
  if (it == queues_.end()) return;
  Queue& queue = it->second;
  while (!queue.empty()) {
    if (waiting() >= options_.max_connections) break;
    size_t from_address = Counted(address);
    if (from_address >= options_.max_per_address) {
      // Only a connection that has had its grace without a whole line makes room; one whose
      // line is being answered never does.
      std::optional<uint64_t> room = OldestReading(&address);
      if (!room || reading_.at(*room).connection->accepted + options_.silent_grace > now) break;
      std::unique_ptr<ClientConnection> old = StopReading(*room);
      log_("Connection from " + address + " closed without a whole line - " +
           std::to_string(from_address) + " connections from that address are waiting already");
      Uncount(address);
      old.reset();
    }
    std::unique_ptr<ClientConnection> next = std::move(queue.front());
    queue.pop_front();
    --queued_;
    // Its time for a line starts with its place.
    next->accepted = now;
    StartReading(std::move(next));
  }
  // One that waited out the time for a line is closed unread.
  while (!queue.empty() && queue.front()->accepted + options_.line_timeout <= now) {
    log_("Connection from " + address + " closed - no place for it in time");
    queue.pop_front();
    --queued_;
  }
  if (queue.empty()) queues_.erase(it);
}

void FarmServer::ServeQueues() {
  if (queues_.empty()) return;
  const SteadyTime now = SteadyClock::now();
  std::vector<std::string> addresses;
  for (const auto& [address, queue] : queues_) addresses.push_back(address);
  for (const std::string& address : addresses) ServeQueue(address, now);
}

std::optional<FarmServer::SteadyTime> FarmServer::QueuesDue(SteadyTime now) const {
  std::optional<SteadyTime> due;
  auto take = [&](SteadyTime t) { due = due ? std::min(*due, t) : t; };
  for (const auto& [address, queue] : queues_) {
    take(queue.front()->accepted + options_.line_timeout);
    // A grace that has passed already waits for a place that frees, which wakes the reader.
    if (std::optional<uint64_t> room = OldestReading(&address)) {
      SteadyTime grace_ends = reading_.at(*room).connection->accepted + options_.silent_grace;
      if (grace_ends > now) take(grace_ends);
    }
  }
  return due;
}

std::optional<uint64_t> FarmServer::OldestReading(const std::string* address) const {
  for (uint64_t id : oldest_) {
    if (address == nullptr || reading_.at(id).connection->peer_address == *address) return id;
  }
  return std::nullopt;
}

std::unique_ptr<ClientConnection> FarmServer::StopReading(uint64_t id) {
  auto it = reading_.find(id);
  std::unique_ptr<ClientConnection> c = std::move(it->second.connection);
  poller_.Forget(c->stream.fd());
  oldest_.erase(it->second.age);
  reading_.erase(it);
  return c;
}

void FarmServer::CloseTimedOut() {
  SteadyClock::time_point now = SteadyClock::now();
  while (!oldest_.empty()) {
    uint64_t id = oldest_.front();
    if (reading_.at(id).connection->accepted + options_.line_timeout > now) return;
    std::unique_ptr<ClientConnection> c = StopReading(id);
    log_("Client " + c->peer_address + " sent no complete line in time - connection closed");
    Uncount(c->peer_address);
  }
}

void FarmServer::ReadFrom(uint64_t id) {
  auto it = reading_.find(id);
  if (it == reading_.end()) return;  // made room earlier in this round
  ClientConnection& c = *it->second.connection;
  platform::IoResult r =
      c.stream.ReadSome(read_buffer_->data(), kReadSize, std::chrono::milliseconds(0));
  if (r.status == platform::IoStatus::kTimeout) return;
  if (!r.ok()) {
    // The client closed before a line end, or the connection failed: no reply.
    Uncount(StopReading(id)->peer_address);
    return;
  }
  bool ended = false;
  for (size_t i = 0; i < r.bytes; ++i) {
    char b = (*read_buffer_)[i];
    if (b == '\r' || b == '\n') {
      c.pending.push_back(std::move(c.line));
      c.line.clear();
      ended = true;
    } else {
      c.line += b;
      if (c.line.size() > options_.max_line) {
        log_("Client " + c.peer_address + " sent a line over " + std::to_string(options_.max_line) +
             " bytes - connection closed");
        Uncount(StopReading(id)->peer_address);
        return;
      }
    }
  }
  if (!ended) return;
  // Bytes after the last line end of the read that ended a line are dropped.
  std::unique_ptr<ClientConnection> done = StopReading(id);
  done->line.clear();
  Spawn(std::move(done));
}

// The connection is counted; it stays so until its thread ends.
void FarmServer::Spawn(std::unique_ptr<ClientConnection> connection) {
  std::string address = connection->peer_address;
  if (stopping_) {
    Uncount(address);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    ++threads_;
  }
  ClientConnection* raw = connection.release();
  auto done = [this, address] {
    Uncount(address);
    std::lock_guard<std::mutex> lock(threads_mutex_);
    if (--threads_ == 0) threads_done_.notify_all();
  };
  if (!RunOnWorker([this, raw, done] {
        Answer(std::unique_ptr<ClientConnection>(raw));
        done();
      })) {
    delete raw;
    log_("Cannot start connection thread");
    done();
  }
}

// Deals with the pending line ends in order up to the next reply, whose pause the timer then
// holds; without a reply the connection closes at once.
void FarmServer::Answer(std::unique_ptr<ClientConnection> c) {
  while (!c->pending.empty()) {
    std::string line = std::move(c->pending.front());
    c->pending.pop_front();
    if (line.empty()) {
      log_("Client data was empty");
      continue;
    }
    std::optional<std::string> reply = processor_(*c, line);
    if (!reply) return;
    reply->push_back('\0');
    if (!c->stream.WriteAll(*reply, options_.write_timeout).ok()) return;
    // Line ends that only met an empty buffer are logged now, so that the client's close can
    // end the pause early.
    if (std::all_of(c->pending.begin(), c->pending.end(),
                    [](const std::string& p) { return p.empty(); })) {
      for (size_t i = 0; i < c->pending.size(); ++i) log_("Client data was empty");
      c->pending.clear();
    }
    timer_.Hold(std::move(c), SteadyClock::now() + options_.reply_pause);
    return;
  }
}

}  // namespace kavu::loadbalancer

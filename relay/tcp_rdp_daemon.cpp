#include "relay/tcp_rdp_daemon.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/base/debug_log.h"
#include "platform/base/number.h"
#include "relay/client_hello.h"
#include "relay/tcp_rdp_thrd.h"

namespace kavu::relay {

namespace {
constexpr int kAcceptsPerWake = 1024;
}  // namespace

TTCPRDPDaemon::TTCPRDPDaemon(DaemonOptions options, RelayContext context, EventSink events)
    : options_(std::move(options)),
      context_(std::move(context)),
      events_(std::move(events)),
      // Called inside Admit, on the listener thread, which then drops the connection.
      gate_(options_.gate, [this](int fd) { cancelled_.push_back(fd); }) {
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  context_.stop_fd = stop_fd_;
}

TTCPRDPDaemon::~TTCPRDPDaemon() {
  Stop();
  if (stop_fd_ >= 0) close(stop_fd_);
}

void TTCPRDPDaemon::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Execute(); });
}

void TTCPRDPDaemon::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  uint64_t one = 1;
  if (stop_fd_ >= 0) (void)!write(stop_fd_, &one, sizeof one);
  changed_.notify_all();
  // Connections waiting for their key see the stop.
  if (context_.keys != nullptr) context_.keys->Wake();
  if (thread_.joinable()) thread_.join();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return connections_ == 0; });
}

size_t TTCPRDPDaemon::connections() const {
  std::lock_guard lock(mutex_);
  return connections_ + waiting_count_.load();
}

std::string TTCPRDPDaemon::address() const {
  std::lock_guard lock(mutex_);
  return address_;
}

bool TTCPRDPDaemon::WaitStop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return stopping_; });
}

bool TTCPRDPDaemon::Bind(std::string* error) {
  std::optional<uint16_t> port = platform::ParseNumber<uint16_t>(options_.port);
  if (!port) {
    *error = "not a port number";
    return false;
  }
  listener_ =
      platform::TcpListener::Bind(context_.addresses, options_.bind_ip, *port, SOMAXCONN, error);
  if (!listener_) {
    // The report names the address and port itself.
    if (size_t at = error->rfind(": "); at != std::string::npos) error->erase(0, at + 2);
    return false;
  }
  std::lock_guard lock(mutex_);
  address_ = listener_->address();
  port_ = listener_->port();
  return true;
}

void TTCPRDPDaemon::ReportBindFailure(const std::string& error) {
  std::string text = "Cannot listen on " + options_.bind_ip + ":" + options_.port + " - " + error +
                     "; trying again every " + std::to_string(options_.bind_retry.count() / 1000) +
                     " s";
  if (context_.log != nullptr) context_.log->Write(text);
  // One event per distinct failure; the log has every attempt.
  if (error != last_bind_error_ && events_) events_(text, true);
  last_bind_error_ = error;
}

void TTCPRDPDaemon::Execute() {
  for (;;) {
    if (!listener_) {
      std::string error;
      if (!Bind(&error)) {
        ReportBindFailure(error);
        if (WaitStop(options_.bind_retry)) break;
        continue;
      }
      if (!last_bind_error_.empty() && events_) {
        events_("Listening on " + options_.bind_ip + ":" + options_.port, false);
      }
    }
    bool room = false;
    {
      // At the cap with no connection left waiting for its ClientHello, new clients wait in
      // the backlog until a handshake ends.
      std::unique_lock lock(mutex_);
      if (waiting_.empty()) {
        changed_.wait_for(lock, options_.accept_wait,
                          [this] { return stopping_ || gate_.HasRoom(); });
      }
      if (stopping_) break;
      room = gate_.HasRoom();
    }
    // Without room none is waiting either: back to the wait for a handshake to end.
    if (!room) continue;
    auto now = std::chrono::steady_clock::now();
    auto wait = options_.accept_wait;
    std::vector<pollfd> p = {{stop_fd_, POLLIN, 0}, {listener_->fd(), POLLIN, 0}};
    for (const Waiting& w : waiting_) {
      p.push_back({w.stream.fd(), POLLIN | POLLRDHUP, 0});
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(w.deadline - now));
    }
    int n = poll(p.data(), p.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0)));
    if ((p[0].revents & POLLIN) != 0) break;
    if (n < 0) continue;
    // The ones that spoke or went away, and the ones whose time is up.
    now = std::chrono::steady_clock::now();
    size_t i = 2;
    for (auto it = waiting_.begin(); it != waiting_.end(); ++i) {
      bool keep = true;
      if (p[i].revents != 0) {
        keep = CheckWaiting(*it);
      } else if (now >= it->deadline) {
        Drop(*it, "SSL/TLS handshake failed with error - handshake timed out");
        keep = false;
      }
      it = keep ? std::next(it) : waiting_.erase(it);
    }
    // Takes every connection that is queued (up to a bound, so that a stop is seen), so that
    // a flood of short connections cannot fill the backlog and hold a real client's SYN back
    // for a retransmission. The room may go while this thread works through them.
    if ((p[1].revents & POLLIN) != 0) {
      for (int k = 0; k < kAcceptsPerWake && gate_.HasRoom(); ++k) {
        if (!AcceptOne()) break;
      }
    }
    waiting_count_ = waiting_.size();
  }
  for (Waiting& w : waiting_) Drop(w, "SSL/TLS handshake failed with error - stopped");
  waiting_.clear();
  waiting_count_ = 0;
  std::lock_guard lock(mutex_);
  listener_.reset();
  address_.clear();
  port_ = 0;
}

bool TTCPRDPDaemon::AcceptOne() {
  std::string error;
  std::optional<platform::TcpStream> accepted = listener_->TryAccept(&error, /*nonblocking=*/true);
  if (!accepted) {
    // Out of descriptors, most likely: let the running connections end some first.
    if (!error.empty()) WaitStop(std::chrono::milliseconds(100));
    return false;
  }
  platform::TcpStream stream = std::move(*accepted);
  const int fd = stream.fd();
  std::string peer = stream.PeerAddress();
  HandshakeGate::Refusal why = HandshakeGate::Refusal::kNone;
  cancelled_.clear();
  HandshakeGate::Ticket ticket = gate_.Admit(peer, fd, &why);
  if (!ticket.admitted()) {
    if (platform::DebugEnabled("relay")) {
      platform::DebugLog("relay", "connection from " + peer + " refused: " +
                                      (why == HandshakeGate::Refusal::kAddressFull
                                           ? "its address holds its share of the handshakes"
                                           : "every handshake slot is busy"));
    }
    return true;  // the stream closes here
  }
  // The one that waited longest made room.
  for (int gone : cancelled_) {
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->stream.fd() == gone) {
        Drop(*it, "SSL/TLS handshake failed with error - dropped for a newer client");
        waiting_.erase(it);
        break;
      }
    }
  }
  auto now = std::chrono::steady_clock::now();
  auto limit = std::min(context_.hello_timeout, context_.handshake_timeout);
  waiting_.push_back({std::move(stream), ticket, peer, now, now + limit});
  // It may have sent its ClientHello with the connection already.
  if (!CheckWaiting(waiting_.back())) waiting_.pop_back();
  return true;
}

bool TTCPRDPDaemon::CheckWaiting(Waiting& w) {
  const int fd = w.stream.fd();
  char buffer[kMaxClientHelloBytes];
  ssize_t r = recv(fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
  if (r < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (r <= 0) {
    Drop(w, std::string("SSL/TLS handshake failed with error - ") +
                (r == 0 ? "connection closed by peer" : std::strerror(errno)));
    return false;
  }
  ClientHelloScan scan = ScanClientHello(std::string_view(buffer, static_cast<size_t>(r)));
  if (scan.status == ClientHelloScan::kNotClientHello) {
    Drop(w, "SSL/TLS handshake failed with error - not a TLS ClientHello");
    return false;
  }
  if (scan.status == ClientHelloScan::kComplete) {
    StartConnection(w);
    return false;
  }
  // A client that has sent all it will: its ClientHello can never be whole.
  pollfd p{fd, POLLRDHUP, 0};
  if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
    Drop(w, "SSL/TLS handshake failed with error - connection closed by peer");
    return false;
  }
  // The bytes stay in the socket for the handshake; poll reports it again only once the rest
  // of the ClientHello is there.
  int low_water = static_cast<int>(scan.need);
  setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &low_water, sizeof low_water);
  return true;
}

void TTCPRDPDaemon::Drop(Waiting& w, const std::string& why) {
  if (context_.log != nullptr) context_.log->Write(why);
  gate_.Leave(w.ticket);
  w.stream.Close();
}

void TTCPRDPDaemon::StartConnection(Waiting& w) {
  size_t rank = 0;
  if (!gate_.HelloArrived(w.ticket, &rank)) {
    Drop(w, "SSL/TLS handshake refused - too many from " + w.peer);
    return;
  }
  int low_water = 1;
  setsockopt(w.stream.fd(), SOL_SOCKET, SO_RCVLOWAT, &low_water, sizeof low_water);
  {
    std::lock_guard lock(mutex_);
    ++connections_;
  }
  // Held here too, so that the socket outlives its place in the gate when no thread starts.
  auto held = std::make_shared<platform::TcpStream>(std::move(w.stream));
  HandshakeGate::Ticket ticket = w.ticket;
  auto accepted_at = w.accepted_at;
  try {
    std::thread([this, held, ticket, accepted_at, rank] {
      RunConnection(std::move(*held), ticket, accepted_at, rank);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: this client is turned away, the service goes on.
    std::lock_guard lock(mutex_);
    gate_.Leave(ticket);
    --connections_;
  }
}

void TTCPRDPDaemon::RunConnection(platform::TcpStream stream, HandshakeGate::Ticket ticket,
                                  std::chrono::steady_clock::time_point accepted_at,
                                  size_t key_rank) {
  {
    TTCPRDPThrd connection(std::move(stream), context_, accepted_at, key_rank);
    bool ok = connection.Handshake();
    {
      std::lock_guard lock(mutex_);
      gate_.Leave(ticket);
    }
    changed_.notify_all();
    if (ok) connection.Execute();
  }
  // The daemon may be gone once the lock is released.
  std::lock_guard lock(mutex_);
  --connections_;
  changed_.notify_all();
}

}  // namespace kavu::relay

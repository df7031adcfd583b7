#include "relay/tcp_rdp_daemon.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <system_error>

#include "platform/base/debug_log.h"
#include "relay/tcp_rdp_thrd.h"

namespace kavu::relay {

TTCPRDPDaemon::TTCPRDPDaemon(DaemonOptions options, RelayContext context, EventSink events)
    : options_(std::move(options)),
      context_(std::move(context)),
      events_(std::move(events)),
      // A waiting connection is made to give up by ending its socket; its thread still owns
      // and closes it.
      gate_(options_.gate, [](int fd) { ::shutdown(fd, SHUT_RDWR); }) {
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  context_.stop_fd = stop_fd_;
  context_.gate = &gate_;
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
  if (thread_.joinable()) thread_.join();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return connections_ == 0; });
}

size_t TTCPRDPDaemon::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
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
  uint16_t port = 0;
  const std::string& text = options_.port;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    *error = "not a port number";
    return false;
  }
  listener_ =
      platform::TcpListener::Bind(context_.addresses, options_.bind_ip, port, SOMAXCONN, error);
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
    {
      // At the cap with no connection left waiting for its ClientHello, new clients wait in
      // the backlog until a handshake ends.
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, options_.accept_wait,
                        [this] { return stopping_ || gate_.HasRoom(); });
      if (stopping_) break;
      if (!gate_.HasRoom()) continue;
    }
    pollfd p[2] = {{listener_->fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int n = poll(p, 2, static_cast<int>(options_.accept_wait.count()));
    if ((p[1].revents & POLLIN) != 0) break;
    if (n <= 0 || (p[0].revents & POLLIN) == 0) continue;
    // The room may have gone while this thread waited for the client.
    if (gate_.HasRoom()) AcceptOne();
  }
  std::lock_guard lock(mutex_);
  listener_.reset();
  address_.clear();
  port_ = 0;
}

void TTCPRDPDaemon::AcceptOne() {
  std::optional<platform::TcpStream> stream = listener_->Accept(std::chrono::milliseconds(0));
  if (!stream) {
    // Out of descriptors, most likely: let the running connections end some first.
    WaitStop(std::chrono::milliseconds(100));
    return;
  }
  std::string peer = stream->PeerAddress();
  HandshakeGate::Refusal why = HandshakeGate::Refusal::kNone;
  HandshakeGate::Ticket ticket = gate_.Admit(peer, stream->fd(), &why);
  if (!ticket.admitted()) {
    platform::DebugLog("relay", "connection from " + peer + " refused: " +
                                    (why == HandshakeGate::Refusal::kAddressFull
                                         ? "its address holds its share of the handshakes"
                                         : "every handshake slot is busy"));
    return;  // the stream closes here
  }
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      gate_.Leave(ticket);
      return;
    }
    ++connections_;
  }
  // Held here too, so that the socket outlives its place in the gate when no thread starts.
  auto held = std::make_shared<platform::TcpStream>(std::move(*stream));
  try {
    std::thread([this, held, ticket] { RunConnection(std::move(*held), ticket); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: this client is turned away, the service goes on.
    std::lock_guard lock(mutex_);
    gate_.Leave(ticket);
    --connections_;
  }
}

void TTCPRDPDaemon::RunConnection(platform::TcpStream stream, HandshakeGate::Ticket ticket) {
  {
    TTCPRDPThrd connection(std::move(stream), context_, ticket);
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

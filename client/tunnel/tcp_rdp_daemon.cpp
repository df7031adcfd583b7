/*
 * Runs the local listener that a remote desktop control dials. Start binds it on the mapped
 * loopback address and runs Execute on a thread, which polls the listener and a stop eventfd. A
 * connection is admitted only when its socket belongs to this process's effective user and
 * ExpectConnection was called before it, with each call admitting one. Each admitted connection
 * runs TTCPRDPThrd on its own thread. Stop signals the eventfd, then joins the accept thread and
 * every connection thread.
 */
#include "client/tunnel/tcp_rdp_daemon.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "client/tunnel/socket_owner.h"
#include "client/tunnel/tcp_rdp_thrd.h"

namespace kavu::client {

TTCPRDPDaemon::TTCPRDPDaemon(TunnelSettings settings, TunnelShared& shared, const RelayLog& log)
    : settings_(std::move(settings)),
      shared_(shared),
      log_(log),
      refused_log_([this](const std::string& line) { log_.Write(line); }) {
  // Nothing here reads the eventfd back. Once Stop writes it, it stays readable for the accept
  // loop and for each connection, which gets the same descriptor.
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  log_.Write("TTCPRDPDaemon created");
}

TTCPRDPDaemon::~TTCPRDPDaemon() {
  // Stops first, so no thread is left using members that are being destroyed.
  Stop();
  if (stop_fd_ >= 0) close(stop_fd_);
  log_.Write("TTCPRDPDaemon destroyed");
}

void TTCPRDPDaemon::Start() {
  address_ = settings_.address_rule.Map("127.0.0.1");
  std::string error;
  listener_ = platform::TcpListener::Bind(address_, 0, 8, &error);
  // A listener that cannot bind still publishes a port, so that no one waits for it forever;
  // the control's connection then fails.
  port_ = listener_ ? listener_->port() : 0;
  log_.Write("TTCPRDPDaemon execute loop");
  if (!listener_) {
    log_.Write("TTCPRDPDaemon cannot listen: " + error);
    return;
  }
  log_.Write("TTCPRDPDaemon listening on " + address_ + ":" + std::to_string(port_));
  thread_ = std::thread([this] { Execute(); });
}

int TTCPRDPDaemon::WaitForPort(std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  // Start leaves port_ at the bound port or at 0, and either value ends this wait.
  while (port_ == -1 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return port_;
}

void TTCPRDPDaemon::ExpectConnection() { pending_ = true; }

std::optional<uid_t> TTCPRDPDaemon::PeerOwner(const platform::TcpStream& stream) const {
  // The peer's own socket lists the peer end as local and this end as remote, so the two ends are
  // swapped here.
  return TcpSocketOwner(stream.PeerAddress(), stream.PeerPort(), stream.LocalAddress(),
                        stream.LocalPort());
}

void TTCPRDPDaemon::Execute() {
  for (;;) {
    pollfd p[2] = {{listener_->fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // The one-second time-out only makes the loop poll again.
    int n = poll(p, 2, 1000);
    if (n < 0 && errno != EINTR) break;
    // A stop signal wins over a waiting connection.
    if (p[1].revents != 0) break;
    if (n <= 0 || (p[0].revents & POLLIN) == 0) continue;
    std::optional<platform::TcpStream> stream = listener_->TryAccept();
    if (!stream) continue;
    log_.Write("TTCPRDPDaemon Accept connection");
    // The kernel has the accepted socket's peer in its table as long as that peer lives. The
    // owner is judged before the connection counts as the expected one, so that another user's
    // connects never use it up.
    const std::optional<uid_t> owner = PeerOwner(*stream);
    const bool same_user = owner && *owner == geteuid();
    // Each ExpectConnection admits one connection, and the flag is cleared only by a same-user
    // connect.
    if (!same_user || !pending_.exchange(false)) {
      ++refused_;
      refused_log_.Line("TTCPRDPDaemon refused a connection " +
                        std::string(same_user ? "that was not expected"
                                    : owner   ? "of user " + std::to_string(*owner)
                                              : "of an unknown user") +
                        " from " + stream->PeerAddress() + ":" +
                        std::to_string(stream->PeerPort()));
      continue;  // closed as it goes
    }
    ++accepted_;
    // The lock keeps Stop's swap from racing this insertion.
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, s = std::move(*stream)]() mutable {
      TTCPRDPThrd connection(std::move(s), settings_, shared_, log_, stop_fd_);
      connection.Execute();
    });
  }
  log_.Write("TTCPRDPDaemon execute loop EXITS");
}

void TTCPRDPDaemon::Stop() {
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stop_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  // The accept thread is joined first, so nothing is added to the list after this swap.
  std::list<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections.swap(connections_);
  }
  for (std::thread& t : connections) t.join();
}

}  // namespace kavu::client

#include "relay/tcp_rdp_daemon.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "relay/tcp_rdp_thrd.h"

namespace kavu::relay {

TTCPRDPDaemon::TTCPRDPDaemon(DaemonOptions options, RelayContext context, EventSink events)
    : options_(std::move(options)), context_(std::move(context)), events_(std::move(events)) {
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
  if (thread_.joinable()) thread_.join();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return connections_ == 0; });
}

size_t TTCPRDPDaemon::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool TTCPRDPDaemon::WaitStop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return stopping_; });
}

bool TTCPRDPDaemon::Bind(std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(options_.bind_ip.c_str(), options_.port.c_str(), &hints, &found);
      rc != 0) {
    *error = gai_strerror(rc);
    return false;
  }
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int on = 1;
  bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            bind(fd, found->ai_addr, found->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0;
  freeaddrinfo(found);
  if (!ok) {
    *error = std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  listen_fd_ = fd;
  port_ = ntohs(local.sin_port);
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
    if (listen_fd_ < 0) {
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
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, options_.accept_wait,
                        [this] { return stopping_ || handshakes_ < options_.max_handshakes; });
      if (stopping_) break;
      if (handshakes_ >= options_.max_handshakes) continue;
    }
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int n = poll(p, 2, static_cast<int>(options_.accept_wait.count()));
    if (n <= 0 || (p[0].revents & POLLIN) == 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: let the running connections end some before trying again.
      if ((errno == EMFILE || errno == ENFILE) && WaitStop(std::chrono::milliseconds(100))) break;
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        close(fd);
        break;
      }
      ++connections_;
      ++handshakes_;
    }
    try {
      std::thread([this, fd] { RunConnection(fd); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: this client is turned away, the service goes on.
      close(fd);
      std::lock_guard lock(mutex_);
      --connections_;
      --handshakes_;
    }
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  port_ = 0;
}

void TTCPRDPDaemon::RunConnection(int fd) {
  {
    TTCPRDPThrd connection(fd, context_);
    bool ok = connection.Handshake();
    {
      std::lock_guard lock(mutex_);
      --handshakes_;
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

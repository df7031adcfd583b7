#include "loadbalancer/farm_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace kavu::loadbalancer {

namespace {

using SteadyClock = std::chrono::steady_clock;

// One read takes at most this much, as the protocol's receive buffer does.
constexpr size_t kReadSize = 32700;

std::string AddressText(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

int RemainingMs(SteadyClock::time_point deadline) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

}  // namespace

FarmServer::FarmServer(FarmServerOptions options, Processor processor, Log log)
    : options_(std::move(options)),
      processor_(std::move(processor)),
      log_(std::move(log)),
      timer_([this](std::unique_ptr<ClientConnection> c) { Spawn(std::move(c)); },
             [this](const std::string& line) { log_(line); }) {}

FarmServer::~FarmServer() { Close(); }

bool FarmServer::Open(std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error != nullptr) *error = what + ": " + std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  if (::inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) != 1) {
    errno = EINVAL;
    return fail("bad address " + options_.address);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return fail("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("bind " + options_.address + ":" + std::to_string(options_.port));
  }
  if (::listen(listen_fd_, options_.backlog) != 0) return fail("listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) return fail("eventfd");
  if (!timer_.Start()) return fail("pause timer");
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void FarmServer::Close() {
  if (stopping_.exchange(true)) return;
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  timer_.Stop();
  {
    // Connection threads see the stop at their next wait; one inside a handler finishes its
    // command first.
    std::unique_lock<std::mutex> lock(threads_mutex_);
    threads_done_.wait_for(lock, std::chrono::seconds(30), [this] { return threads_ == 0; });
  }
  // stop_fd_ stays open while a straggler might still poll it; the process ends soon after.
}

void FarmServer::AcceptLoop() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (!stopping_) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          log_("Cannot accept connection - " + std::string(std::strerror(errno)));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        break;
      }
      auto c = std::make_unique<ClientConnection>();
      c->fd = fd;
      c->accepted = SteadyClock::now();
      c->peer_address = AddressText(peer);
      sockaddr_in local{};
      len = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        c->local_address = AddressText(local);
      }
      if (waiting_.load() >= options_.max_connections) {
        log_("Connection from " + c->peer_address + " closed - " +
             std::to_string(options_.max_connections) + " connections are waiting already");
        continue;
      }
      Spawn(std::move(c));
    }
  }
}

void FarmServer::Spawn(std::unique_ptr<ClientConnection> connection) {
  if (stopping_) return;
  ++waiting_;
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    ++threads_;
  }
  ClientConnection* raw = connection.release();
  try {
    std::thread([this, raw] {
      Serve(std::unique_ptr<ClientConnection>(raw));
      --waiting_;
      std::lock_guard<std::mutex> lock(threads_mutex_);
      if (--threads_ == 0) threads_done_.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    delete raw;
    --waiting_;
    log_("Cannot start connection thread - " + std::string(e.what()));
    std::lock_guard<std::mutex> lock(threads_mutex_);
    if (--threads_ == 0) threads_done_.notify_all();
  }
}

void FarmServer::Serve(std::unique_ptr<ClientConnection> c) {
  if (!c->pending.empty()) {
    Answer(std::move(c));
    return;
  }
  SteadyClock::time_point deadline = c->accepted + options_.line_timeout;
  std::string line;
  std::string buffer(kReadSize, '\0');
  pollfd fds[2] = {{c->fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  while (!stopping_) {
    int wait = RemainingMs(deadline);
    if (wait == 0) {
      log_("Client " + c->peer_address + " sent no complete line in time - connection closed");
      return;
    }
    int ready = ::poll(fds, 2, wait);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    if (fds[1].revents != 0) return;
    ssize_t n = ::recv(c->fd, buffer.data(), kReadSize, 0);
    if (n == 0) return;  // the client closed before a line end
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return;
    }
    bool ended = false;
    for (ssize_t i = 0; i < n; ++i) {
      char b = buffer[static_cast<size_t>(i)];
      if (b == '\r' || b == '\n') {
        c->pending.push_back(std::move(line));
        line.clear();
        ended = true;
      } else {
        line += b;
        if (line.size() > options_.max_line) {
          log_("Client " + c->peer_address + " sent a line over " +
               std::to_string(options_.max_line) + " bytes - connection closed");
          return;
        }
      }
    }
    // Bytes after the last line end of the read that ended a line are dropped.
    if (ended) {
      Answer(std::move(c));
      return;
    }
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
    if (!WriteAll(c->fd, *reply)) return;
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

bool FarmServer::WriteAll(int fd, std::string_view data) {
  SteadyClock::time_point deadline = SteadyClock::now() + options_.write_timeout;
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int wait = RemainingMs(deadline);
      if (wait == 0) return false;
      pollfd p = {fd, POLLOUT, 0};
      if (::poll(&p, 1, wait) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace kavu::loadbalancer

/*
 * Opens a listening TCP socket on a numeric address and hands out accepted connections as
 * TcpStream objects. Bind builds the socket address, creates a non-blocking close-on-exec socket,
 * sets SO_REUSEADDR, binds and listens, then reads the bound port back with getsockname, so a
 * request for port 0 reports the port the kernel chose. Accept polls against one steady-clock
 * deadline and calls TryAccept once the socket is readable. TryAccept calls accept4 and sets
 * TCP_NODELAY on each new connection. Shutdown only shuts the socket down so that a waiting poll
 * returns; the descriptor is closed by the destructor or a move assignment, and a moved-from
 * listener holds -1 and does nothing.
 */
#include "platform/net/tcp_listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net/socket_address.h"

namespace kavu::platform {
namespace {

// Lets every caller pass a null error pointer, in which case the text is dropped.
void SetError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

}  // namespace

std::optional<TcpListener> TcpListener::Bind(const std::string& address, uint16_t port, int backlog,
                                             std::string* error) {
  std::optional<SocketAddress> local = MakeSocketAddress(address, port);
  // No socket is created when the text does not parse, so nothing needs closing on this path.
  if (!local) {
    SetError(error, "not a numeric address: " + address);
    return std::nullopt;
  }
  // Non-blocking, so that a connection that goes away between poll and accept cannot hang
  // Accept; accepted sockets do not inherit it.
  int fd = ::socket(local->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetError(error, std::string("socket: ") + std::strerror(errno));
    return std::nullopt;
  }
  // SO_REUSEADDR only affects binding, so it has to be set before bind.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // The || runs listen only after bind succeeds, so errno belongs to whichever call failed first;
  // the socket is closed before returning so it does not leak.
  if (::bind(fd, local->get(), local->length) != 0 || ::listen(fd, backlog) != 0) {
    SetError(error, address + ":" + std::to_string(port) + ": " + std::strerror(errno));
    ::close(fd);
    return std::nullopt;
  }
  // The port is taken from the kernel rather than from `port`, which is how port 0 turns into a
  // real port; the stored address stays the text that was passed in.
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  return TcpListener(fd, address, AddressPort(reinterpret_cast<sockaddr*>(&bound)));
}

std::optional<TcpListener> TcpListener::Bind(const AddressRule& rule, const std::string& address,
                                             uint16_t port, int backlog, std::string* error) {
  // The listener's address() is then the mapped text, not the one from the settings.
  return Bind(rule.Map(address), port, backlog, error);
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

TcpListener::TcpListener(TcpListener&& other) noexcept
    : fd_(other.fd_), address_(std::move(other.address_)), port_(other.port_) {
  // The source is left with -1, so its destructor and Shutdown do nothing.
  other.fd_ = -1;
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    // The self-assignment check keeps this from closing the very descriptor it is about to keep.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    address_ = std::move(other.address_);
    port_ = other.port_;
    other.fd_ = -1;
  }
  return *this;
}

std::optional<TcpStream> TcpListener::Accept(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  // One deadline covers the whole call, so retries after EINTR or a vanished connection do not
  // extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative poll time-out would wait forever; clamping to 0 turns a late pass into a plain
    // check.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) {
      // poll takes whole milliseconds, so with 1.9 ms left it is given 1 and can return before the
      // deadline; the loop then polls again.
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      continue;
    }
    // After Shutdown the socket reports an error or hang-up instead of a connection.
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return std::nullopt;
    std::string error;
    if (std::optional<TcpStream> stream = TryAccept(&error)) return stream;
    // An empty error means accept found nothing waiting (the connection left again), so the loop
    // polls once more; a real failure ends Accept.
    if (!error.empty()) return std::nullopt;
  }
}

std::optional<TcpStream> TcpListener::TryAccept(std::string* error, bool nonblocking) {
  // Cleared first so that text left over from an earlier call cannot look like a failure.
  if (error != nullptr) error->clear();
  // A moved-from listener (fd_ == -1) returns nullopt at once without calling accept4.
  while (fd_ >= 0) {
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
    if (client >= 0) {
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return TcpStream(client);
    }
    // A connection that went away between readiness and accept is no error.
    if (errno == ECONNABORTED || errno == EINTR || errno == EPROTO) continue;
    // EAGAIN or EWOULDBLOCK means nothing is waiting and leaves the error empty; other failures,
    // such as running out of descriptors, get the text.
    if (errno != EAGAIN && errno != EWOULDBLOCK) SetError(error, std::strerror(errno));
    return std::nullopt;
  }
  return std::nullopt;
}

void TcpListener::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace kavu::platform

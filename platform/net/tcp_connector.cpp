/*
 * Opens TCP connections in stages: the host is resolved, the address is optionally mapped through
 * an AddressRule, a local address is optionally bound, and a nonblocking connect then waits under
 * a deadline and an optional stop descriptor. Both TcpConnect forms reset error to kNone first and
 * then lead into ConnectTo, as SystemTcpConnector::Connect does through the first form. ConnectTo
 * returns the socket switched back to blocking with TCP_NODELAY set. Every failure returns nullopt
 * and, when the caller passed error, says why.
 */
#include "platform/net/tcp_connector.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net/socket_address.h"

namespace kavu::platform {
namespace {

// error may be null, and every report goes through this check.
void SetError(ConnectError* error, ConnectError value) {
  if (error != nullptr) *error = value;
}

ConnectError FromErrno(int e) {
  if (e == ECONNREFUSED) return ConnectError::kRefused;
  if (e == ETIMEDOUT) return ConnectError::kTimeout;
  // Any errno other than these two, for example ENETUNREACH, becomes kOther.
  return ConnectError::kOther;
}

// Connects to `target` from `local_address` (empty: any); a readable `stop_fd` ends the wait.
std::optional<TcpStream> ConnectTo(const SocketAddress& target, const std::string& local_address,
                                   std::chrono::milliseconds timeout, int stop_fd,
                                   ConnectError* error) {
  int fd = ::socket(target.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetError(error, ConnectError::kSocket);
    return std::nullopt;
  }
  TcpStream stream(fd);
  if (!local_address.empty()) {
    std::optional<SocketAddress> local = MakeSocketAddress(local_address, 0);
    // A local address of another family than the target cannot be bound, for example "::1" for an
    // IPv4 target, so it fails as kSocket.
    if (!local || local->family() != target.family() ||
        ::bind(fd, local->get(), local->length) != 0) {
      SetError(error, ConnectError::kSocket);
      return std::nullopt;
    }
  }
  if (::connect(fd, target.get(), target.length) != 0) {
    // A zero return from connect means the connection is already made, and the wait is skipped.
    if (errno != EINPROGRESS) {
      SetError(error, FromErrno(errno));
      return std::nullopt;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // A passed deadline still polls once with 0 ms, so a socket that became writable at the last
      // moment is accepted.
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd p[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
      // With stop_fd of -1 only the first entry is polled, so p[1].revents stays 0 and the stop
      // check below stays false.
      int n = ::poll(p, stop_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
      if (n > 0 && (p[1].revents & POLLIN) != 0) {
        SetError(error, ConnectError::kStopped);
        return std::nullopt;
      }
      // Writable only means the connect attempt finished; whether it succeeded is read from
      // SO_ERROR below.
      if (n > 0) break;
      if (n == 0 && std::chrono::steady_clock::now() >= deadline) {
        SetError(error, ConnectError::kTimeout);
        return std::nullopt;
      }
      // EINTR, and a timeout that fired before the deadline, loop back and recompute the
      // remainder.
      if (n < 0 && errno != EINTR) {
        SetError(error, ConnectError::kOther);
        return std::nullopt;
      }
    }
    int so_error = 0;
    socklen_t length = sizeof(so_error);
    // An SO_ERROR of ECONNREFUSED maps to kRefused; if getsockopt itself fails, so_error is still
    // 0 and FromErrno gives kOther.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0 || so_error != 0) {
      SetError(error, FromErrno(so_error));
      return std::nullopt;
    }
  }
  // The stream does its own waiting; a blocking descriptor suits layers such as TLS that the
  // caller may put over it.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return stream;
}

std::optional<SocketAddress> ResolveTarget(const std::string& host, uint16_t port,
                                           const Resolver& resolver, const AddressRule* rule,
                                           std::string* numeric_out) {
  std::optional<std::string> numeric = resolver.Resolve(host);
  if (!numeric) return std::nullopt;
  if (rule != nullptr) *numeric = rule->Map(*numeric);
  *numeric_out = *numeric;
  return MakeSocketAddress(*numeric, port);
}

}  // namespace

std::optional<TcpStream> TcpConnect(const std::string& host, uint16_t port,
                                    std::chrono::milliseconds timeout, const Resolver& resolver,
                                    const std::string& local_address, ConnectError* error) {
  SetError(error, ConnectError::kNone);
  std::string numeric;
  // With no rule, the address is used as resolved and local_address is bound as given.
  std::optional<SocketAddress> target = ResolveTarget(host, port, resolver, nullptr, &numeric);
  if (!target) {
    // An unknown name and a resolved text that MakeSocketAddress cannot parse both report
    // kUnknownHost.
    SetError(error, ConnectError::kUnknownHost);
    return std::nullopt;
  }
  return ConnectTo(*target, local_address, timeout, -1, error);
}

std::optional<TcpStream> TcpConnect(const AddressRule& rule, const std::string& host, uint16_t port,
                                    std::chrono::milliseconds timeout, const Resolver& resolver,
                                    ConnectError* error, int stop_fd) {
  SetError(error, ConnectError::kNone);
  std::string numeric;
  std::optional<SocketAddress> target = ResolveTarget(host, port, resolver, &rule, &numeric);
  if (!target) {
    SetError(error, ConnectError::kUnknownHost);
    return std::nullopt;
  }
  return ConnectTo(*target, rule.LocalFor(numeric), timeout, stop_fd, error);
}

std::optional<TcpStream> SystemTcpConnector::Connect(const std::string& host, uint16_t port,
                                                     std::chrono::milliseconds timeout,
                                                     ConnectError* error) {
  // The stored local address is used on every call, through the form that takes no rule.
  return TcpConnect(host, port, timeout, resolver_, local_address_, error);
}

}  // namespace kavu::platform

/*
 * Test client for dronel's TCP protocol. A FarmClient connects with retries until a deadline,
 * sends whole requests, and splits what it receives into NUL-terminated replies. Bytes after the
 * last NUL stay in rest_ for the next ReadReply, WaitForClose or rest(). Ask does one connect,
 * send and read on a fresh connection. UniqueLoopbackAddress gives each test process its own
 * 127.x.y.z addresses.
 */
#include "loadbalancer/tests/farm_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace kavu::loadbalancer::testing {

namespace {
using Steady = std::chrono::steady_clock;

int Remaining(Steady::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now()).count();
  // Clamped at 0 so that poll never gets a negative timeout, which would mean waiting without
  // limit.
  return left < 0 ? 0 : static_cast<int>(left);
}
}  // namespace

std::string UniqueLoopbackAddress() {
  static std::atomic<int> counter{0};
  int n = counter++;
  int pid = static_cast<int>(getpid());
  return "127." + std::to_string(100 + pid % 150) + "." + std::to_string((pid / 150) % 250) + "." +
         std::to_string(1 + n % 250);
}

FarmClient::~FarmClient() { Close(); }

void FarmClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool FarmClient::Connect(const std::string& address, uint16_t port, ms limit,
                         const std::string& from) {
  // Drops any earlier socket so that a reused client does not leak it.
  Close();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (!from.empty() && inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1) return false;
  Steady::time_point end = Steady::now() + limit;
  // At least one attempt is made even with a zero limit; each failure retries after 20 ms.
  do {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (!from.empty() && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      Close();
      return false;
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    Close();
    usleep(20000);
  } while (Steady::now() < end);
  return false;
}

bool FarmClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> FarmClient::ReadReply(ms limit) {
  Steady::time_point end = Steady::now() + limit;
  for (;;) {
    size_t nul = rest_.find('\0');
    if (nul != std::string::npos) {
      // The returned reply includes its NUL.
      std::string reply = rest_.substr(0, nul + 1);
      rest_.erase(0, nul + 1);
      return reply;
    }
    pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, Remaining(end)) <= 0) return std::nullopt;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // A timeout, an error or a close gives nullopt, and partial bytes stay in rest_.
    if (n <= 0) return std::nullopt;
    rest_.append(buffer, static_cast<size_t>(n));
  }
}

bool FarmClient::WaitForClose(ms limit) {
  Steady::time_point end = Steady::now() + limit;
  for (;;) {
    pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, Remaining(end)) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return true;  // a close or a reset
    rest_.append(buffer, static_cast<size_t>(n));
  }
}

std::string Ask(const std::string& address, uint16_t port, std::string_view request) {
  FarmClient client;
  // An empty string means failure, since a real reply has at least its NUL.
  if (!client.Connect(address, port) || !client.Send(request)) return {};
  return client.ReadReply().value_or(std::string());
}

}  // namespace kavu::loadbalancer::testing

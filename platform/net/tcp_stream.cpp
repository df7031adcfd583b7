/*
 * Wraps a connected stream socket and gives every read and write a deadline by using MSG_DONTWAIT
 * calls followed by poll, so the descriptor's own blocking mode does not matter. Each public call
 * turns its relative timeout into a single steady-clock deadline that all of its retries share.
 * ReadBefore is the one path by which reads reach the socket, and it first serves pending_, the
 * bytes that ReadUntil read past a terminator; reading fd() directly while buffered() is non-zero
 * would skip those bytes. Close and the moves reset the descriptor to -1 and clear pending_.
 */
#include "platform/net/tcp_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net/socket_address.h"

namespace kavu::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Time left for poll in whole milliseconds: 0 once the deadline is past, and capped at 2^30 so it
// fits an int. Example: 2.4 ms left truncates to 2 and becomes 3.
int MillisecondsLeft(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return 0;
  // Round up so that a wait of less than a millisecond still waits.
  return static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
}

// Waits for `events` on `fd` until `deadline`: 1 ready, 0 timed out, -1 failed.
int WaitFor(int fd, short events, SteadyClock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, MillisecondsLeft(deadline));
    if (n > 0) return 1;
    if (n == 0) {
      // A 0 from poll ends the wait only once the clock confirms that the deadline has passed.
      if (SteadyClock::now() >= deadline) return 0;
      continue;
    }
    // EINTR loops back and polls again with the time that is left.
    if (errno != EINTR) return -1;
  }
}

}  // namespace

TcpStream::TcpStream(int fd) : fd_(fd) {}

TcpStream::~TcpStream() { Close(); }

TcpStream::TcpStream(TcpStream&& other) noexcept
    : fd_(other.fd_), pending_(std::move(other.pending_)) {
  other.fd_ = -1;
  other.pending_.clear();
}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    pending_ = std::move(other.pending_);
    other.fd_ = -1;
    other.pending_.clear();
  }
  return *this;
}

void TcpStream::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // The read-ahead goes with the connection, so a later stream on this object starts with nothing
  // buffered.
  pending_.clear();
}

void TcpStream::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

IoResult TcpStream::WriteAll(std::string_view data, std::chrono::milliseconds timeout) {
  IoResult result{IoStatus::kOk, 0};
  if (fd_ < 0) return {IoStatus::kError, 0};
  auto deadline = SteadyClock::now() + timeout;
  while (result.bytes < data.size()) {
    ssize_t n = ::send(fd_, data.data() + result.bytes, data.size() - result.bytes,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      result.bytes += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int ready = WaitFor(fd_, POLLOUT, deadline);
      if (ready == 0) return {IoStatus::kTimeout, result.bytes};
      if (ready < 0) return {IoStatus::kError, result.bytes};
      continue;
    }
    // A zero return or any other errno ends the write as kError, keeping the count already sent.
    return {IoStatus::kError, result.bytes};
  }
  return result;
}

IoResult TcpStream::ReadSome(char* buffer, size_t size, std::chrono::milliseconds timeout) {
  return ReadBefore(buffer, size, SteadyClock::now() + timeout);
}

IoResult TcpStream::ReadBefore(char* buffer, size_t size,
                               std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return {IoStatus::kError, 0};
  // Returns before recv, so a zero-size request can never be mistaken for the peer's end of
  // stream.
  if (size == 0) return {IoStatus::kOk, 0};
  // Buffered bytes are served without waiting or touching the socket. Example: 10 buffered and
  // size 4 returns 4 and leaves 6.
  if (!pending_.empty()) {
    size_t n = std::min(size, pending_.size());
    pending_.copy(buffer, n);
    pending_.erase(0, n);
    return {IoStatus::kOk, n};
  }
  while (true) {
    ssize_t n = ::recv(fd_, buffer, size, MSG_DONTWAIT);
    if (n > 0) return {IoStatus::kOk, static_cast<size_t>(n)};
    if (n == 0) return {IoStatus::kClosed, 0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoStatus::kError, 0};
    // The wait happens only after recv found nothing, and then recv is tried again.
    int ready = WaitFor(fd_, POLLIN, deadline);
    if (ready == 0) return {IoStatus::kTimeout, 0};
    if (ready < 0) return {IoStatus::kError, 0};
  }
}

IoResult TcpStream::ReadUntil(std::string& out, std::string_view terminators, size_t max_bytes,
                              std::chrono::milliseconds timeout) {
  auto deadline = SteadyClock::now() + timeout;
  size_t taken = 0;
  char chunk[4096];
  while (true) {
    // Look through what has been read ahead first.
    size_t at = pending_.find_first_of(terminators);
    // The line, terminator included, must fit in max_bytes. Example: max_bytes 10, taken 6 and a
    // terminator at index 3 gives 6 + 4 = 10, so the call returns kOk with 10.
    if (at != std::string::npos && taken + at + 1 <= max_bytes) {
      out.append(pending_, 0, at + 1);
      pending_.erase(0, at + 1);
      return {IoStatus::kOk, taken + at + 1};
    }
    size_t room = max_bytes - taken;
    // This branch runs when a terminator lies beyond the limit, or when buffered bytes without a
    // terminator already exceed the room left. `out` is then filled to exactly max_bytes and the
    // rest stays buffered. Example: room 4 and 8 pending gives kError with 10 and leaves 4 in
    // pending_. This keeps taken <= max_bytes, so room never wraps.
    if (at != std::string::npos || pending_.size() > room) {
      size_t n = std::min(room, pending_.size());
      out.append(pending_, 0, n);
      pending_.erase(0, n);
      return {IoStatus::kError, taken + n};
    }
    // Everything buffered lacks a terminator and fits, so it moves to `out` and more is read.
    out.append(pending_);
    taken += pending_.size();
    pending_.clear();
    IoResult got = ReadBefore(chunk, sizeof(chunk), deadline);
    // On kClosed, kTimeout or kError, pending_ is empty and the count is what this call appended.
    if (!got.ok()) return {got.status, taken};
    // New bytes go through pending_ so that the next pass searches them for a terminator.
    pending_.assign(chunk, got.bytes);
  }
}

IoResult TcpStream::ReadToEnd(std::string& out, size_t max_bytes,
                              std::chrono::milliseconds timeout) {
  auto deadline = SteadyClock::now() + timeout;
  size_t taken = 0;
  char chunk[4096];
  while (true) {
    IoResult got = ReadBefore(chunk, sizeof(chunk), deadline);
    // The peer's end of stream is the success case here, so kClosed becomes kOk.
    if (got.status == IoStatus::kClosed) return {IoStatus::kOk, taken};
    if (!got.ok()) return {got.status, taken};
    // The part that fits is kept and an overflow ends in kError. Example: max_bytes 5000, taken
    // 4096, a chunk of 4096 appends 904 and returns kError with 5000.
    size_t n = std::min(got.bytes, max_bytes - taken);
    out.append(chunk, n);
    taken += n;
    if (n < got.bytes) return {IoStatus::kError, taken};
  }
}

std::string TcpStream::PeerAddress() const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  // A closed stream or a failing getpeername gives "", and PeerPort gives 0 the same way.
  if (fd_ < 0 || getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  return AddressText(reinterpret_cast<sockaddr*>(&address));
}

uint16_t TcpStream::PeerPort() const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (fd_ < 0 || getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return AddressPort(reinterpret_cast<sockaddr*>(&address));
}

std::string TcpStream::LocalAddress() const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  // getsockname reports this end; failure gives "" here and 0 in LocalPort.
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  return AddressText(reinterpret_cast<sockaddr*>(&address));
}

uint16_t TcpStream::LocalPort() const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return AddressPort(reinterpret_cast<sockaddr*>(&address));
}

}  // namespace kavu::platform

/*
 * Opens AF_UNIX SOCK_SEQPACKET connections and listeners, and reads one whole datagram at a time
 * from them. A connect with a deadline uses a non-blocking socket so that a full listen queue can
 * be retried, then hands back a blocking descriptor. Listeners stay non-blocking, so the caller
 * must wait for readiness itself. ReceiveDatagram peeks at the size of the next datagram before
 * reading it.
 */
#include "platform/sessions/seqpacket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

namespace kavu::platform {

int ConnectSeqPacket(const std::filesystem::path& path, bool* refused,
                     std::optional<std::chrono::steady_clock::time_point> until) {
  *refused = false;
  const std::string& text = path.native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and its closing NUL. A path that is too long returns -1 with
  // refused left false.
  if (text.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  // Non-blocking only when there is a deadline, so that a full queue reports EAGAIN instead of
  // blocking past it.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (until ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  // A local connect either completes or finds the listener's queue full (EAGAIN): it is tried
  // again until the time is up.
  int r;
  // EINTR is retried even without a deadline; EAGAIN is retried only while the deadline lies
  // ahead.
  while (
      (r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) != 0 &&
      (errno == EINTR || (errno == EAGAIN && until && std::chrono::steady_clock::now() < *until))) {
    if (errno == EAGAIN) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A connected socket is turned back to blocking, and failing to do so counts as refused, just as
  // a failed connect does.
  if (r != 0 || (until && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
    close(fd);
    *refused = true;
    return -1;
  }
  return fd;
}

int ListenSeqPacket(const std::filesystem::path& path, std::optional<mode_t> mode,
                    std::string* error) {
  const std::string& text = path.native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (text.size() >= sizeof addr.sun_path) {
    *error = "socket path too long: " + text;
    return -1;
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  std::error_code ec;
  // Errors here are ignored, since bind below reports a folder that is still missing.
  std::filesystem::create_directories(path.parent_path(), ec);
  // A socket file left at the path would make bind fail with EADDRINUSE.
  unlink(text.c_str());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The backlog of 64 bounds the queue that ConnectSeqPacket retries against when it is full.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (mode && chmod(text.c_str(), *mode) != 0) || listen(fd, 64) != 0) {
    *error = "cannot serve " + text + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

bool ReceiveDatagram(int fd, std::string* datagram, size_t limit) {
  // The datagram's length first (MSG_TRUNC gives it whole), so that the read takes no more
  // room than it needs.
  ssize_t n;
  // Cleared so that a peer that has gone (recv returning 0) leaves errno at 0 for the caller.
  errno = 0;
  do {
    n = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  // An empty datagram also returns 0 here, and so it reads as false just as a closed peer does.
  if (n <= 0) return false;
  // A 100000-byte datagram with a 4096 limit gets a 4096-byte buffer, and the rest of the record
  // is discarded by the read.
  datagram->resize(std::min(static_cast<size_t>(n), limit));
  do {
    n = recv(fd, datagram->data(), datagram->size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  datagram->resize(static_cast<size_t>(n));
  return true;
}

}  // namespace kavu::platform

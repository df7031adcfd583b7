#include "platform/sessions/seqpacket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavu::platform {

int ConnectSeqPacket(const std::filesystem::path& path, bool* refused) {
  *refused = false;
  const std::string& text = path.native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (text.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    *refused = true;
    return -1;
  }
  return fd;
}

bool ReceiveDatagram(int fd, std::string* datagram) {
  // The datagram's length first (MSG_TRUNC gives it whole), so that the read takes no more
  // room than it needs.
  ssize_t n;
  do {
    n = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  datagram->resize(static_cast<size_t>(n));
  do {
    n = recv(fd, datagram->data(), datagram->size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  datagram->resize(static_cast<size_t>(n));
  return true;
}

}  // namespace kavu::platform

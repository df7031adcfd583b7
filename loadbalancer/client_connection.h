#pragma once

#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>

namespace kavu::loadbalancer {

// One accepted farm command connection, owned by whoever serves it at the moment: its
// connection thread while it waits for or gets a reply, the pause timer while it waits out the
// pause after a reply.
struct ClientConnection {
  int fd = -1;
  std::string peer_address;
  std::string local_address;
  std::chrono::steady_clock::time_point accepted;
  // Line ends of the read that held the first one, not yet dealt with: a complete line to
  // answer, or "" for a line end that met an empty buffer.
  std::deque<std::string> pending;

  ClientConnection() = default;
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;
  ~ClientConnection() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace kavu::loadbalancer

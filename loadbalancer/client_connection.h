#pragma once

#include <chrono>
#include <deque>
#include <string>

#include "platform/net/tcp_stream.h"

namespace kavu::loadbalancer {

// One accepted farm command connection, owned by whoever serves it at the moment: the reader
// while it waits for a whole line, a connection thread while it gets a reply, the pause timer
// while it waits out the pause after a reply.
struct ClientConnection {
  explicit ClientConnection(platform::TcpStream s) : stream(std::move(s)) {}
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  platform::TcpStream stream;
  std::string peer_address;
  std::string local_address;
  std::chrono::steady_clock::time_point accepted;
  // The bytes received since the last line end.
  std::string line;
  // Line ends of the read that held the first one, not yet dealt with: a complete line to
  // answer, or "" for a line end that met an empty buffer.
  std::deque<std::string> pending;
};

}  // namespace kavu::loadbalancer

#include "client/tunnel/socket_owner.h"

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace kavu::client {

namespace {

// The kernel's form of an IPv4 end: the address as a host-order hex word, ":", the port.
std::string KernelEnd(const std::string& address, uint16_t port) {
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%08X:%04X", a.s_addr, port);
  return text;
}

}  // namespace

std::optional<uid_t> TcpSocketOwner(const std::string& address, uint16_t port,
                                    const std::string& peer_address, uint16_t peer_port) {
  const std::string local = KernelEnd(address, port);
  const std::string remote = KernelEnd(peer_address, peer_port);
  if (local.empty() || remote.empty()) return std::nullopt;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, state, queues, timer, retransmits;
    long uid = -1;
    if (!(fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (l == local && r == remote) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

}  // namespace kavu::client

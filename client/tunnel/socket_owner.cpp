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

std::optional<uid_t> TcpSocketOwnerInTable(std::istream& table, const std::string& address,
                                           uint16_t port, const std::string& peer_address,
                                           uint16_t peer_port) {
  const std::string local = KernelEnd(address, port);
  const std::string remote = KernelEnd(peer_address, peer_port);
  if (local.empty() || remote.empty()) return std::nullopt;
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, state, queues, timer, retransmits;
    long long uid = -1, timeout = -1;
    unsigned long long inode = 0;
    if (!(fields >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    if (l != local || r != remote) continue;
    // A socket already closed (time-wait, orphaned) has no inode and reads as uid 0: its owner
    // is not known.
    if (inode == 0 || uid < 0) return std::nullopt;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

std::optional<uid_t> TcpSocketOwner(const std::string& address, uint16_t port,
                                    const std::string& peer_address, uint16_t peer_port) {
  std::ifstream in("/proc/net/tcp");
  return TcpSocketOwnerInTable(in, address, port, peer_address, peer_port);
}

}  // namespace kavu::client

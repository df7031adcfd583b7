#pragma once

#include <sys/types.h>

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

namespace kavu::client {

// The user owning the TCP socket whose local end is `address`:`port` and whose remote end is
// `peer_address`:`peer_port` (IPv4, numeric), as the kernel lists it; nullopt when not found or
// when the socket is already closed (its owner is not known then).
std::optional<uid_t> TcpSocketOwner(const std::string& address, uint16_t port,
                                    const std::string& peer_address, uint16_t peer_port);

// The same, from a table in the form of /proc/net/tcp.
std::optional<uid_t> TcpSocketOwnerInTable(std::istream& table, const std::string& address,
                                           uint16_t port, const std::string& peer_address,
                                           uint16_t peer_port);

}  // namespace kavu::client

#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavu::platform {

// A numeric address and port as a socket address.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

std::optional<SocketAddress> MakeSocketAddress(std::string_view numeric, uint16_t port);

// Numeric text and port of a socket address ("" and 0 for other families).
std::string AddressText(const sockaddr* address);
uint16_t AddressPort(const sockaddr* address);

}  // namespace kavu::platform

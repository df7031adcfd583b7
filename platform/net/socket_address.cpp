/*
 * Converts numeric address text and a port into sockaddr storage, trying IPv4 first and IPv6
 * second, and reads the text and the host-order port back out of a socket address. Only numeric
 * text is accepted; no name lookup happens here. Families other than IPv4 and IPv6 give empty text
 * and port 0.
 */
#include "platform/net/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace kavu::platform {

std::optional<SocketAddress> MakeSocketAddress(std::string_view numeric, uint16_t port) {
  // inet_pton needs a terminated string, so the view is copied.
  std::string text(numeric);
  SocketAddress result;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&result.storage);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    result.length = sizeof(sockaddr_in);
    return result;
  }
  // The storage is zeroed again so that the IPv6 attempt starts from clean bytes after the failed
  // IPv4 parse.
  result.storage = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.storage);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    result.length = sizeof(sockaddr_in6);
    return result;
  }
  // A name such as "localhost" is not numeric, so it yields nullopt here.
  return std::nullopt;
}

std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
              sizeof(text));
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof(text));
  }
  // For any other family the buffer stays zero-filled, so the returned string is empty.
  return text;
}

uint16_t AddressPort(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  }
  if (address->sa_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  }
  return 0;
}

}  // namespace kavu::platform

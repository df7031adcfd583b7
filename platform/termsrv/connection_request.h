#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kavu::platform {

// Security protocols a client asks for in its X.224 connection request.
inline constexpr uint32_t kProtocolRdp = 0;  // standard RDP security: no request at all
inline constexpr uint32_t kProtocolTls = 0x1;
inline constexpr uint32_t kProtocolHybrid = 0x2;  // NLA

enum class RequestParse { kComplete, kIncomplete, kInvalid };

// Reads the requestedProtocols of a connection request (TPKT, X.224 CR, optional cookie or
// routing token, optional negotiation request). A request without a negotiation request asks
// for standard RDP security only.
RequestParse ParseConnectionRequest(std::string_view bytes, uint32_t* requested_protocols);

// Waits up to `timeout` for a whole connection request on `fd` and reads it without taking it
// off the socket, so that the RDP library still sees it. nullopt when none came or it is not
// one, and as soon as the client ends its side before the request is whole.
std::optional<uint32_t> PeekRequestedProtocols(int fd, std::chrono::milliseconds timeout);

}  // namespace kavu::platform

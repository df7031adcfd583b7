#pragma once

#include <cstddef>
#include <string_view>

namespace kavu::relay {

// The most bytes of handshake records a ClientHello may take before it is refused.
inline constexpr size_t kMaxClientHelloBytes = 65536;

// How far the bytes a client sent first go towards a whole ClientHello: TLS handshake records
// (type 22, version 3.x) whose payloads, put together, hold a handshake message of type 1 and
// the length its header gives.
struct ClientHelloScan {
  enum Status { kNeedMore, kComplete, kNotClientHello } status = kNeedMore;
  // With kNeedMore: how many bytes from the start must have arrived before it is worth looking
  // again (at least one more than given).
  size_t need = 0;
};

ClientHelloScan ScanClientHello(std::string_view bytes);

}  // namespace kavu::relay

/*
 * Tells from the bytes a client sent first whether a whole TLS ClientHello has arrived, may still
 * arrive, or cannot be one. Each call starts over from the first byte, walking record headers and
 * carrying the handshake header and byte count across records, so a message split over several
 * records is still measured.
 */
#include "relay/client_hello.h"

#include <cstdint>

namespace kavu::relay {
namespace {

constexpr size_t kRecordHeader = 5;
constexpr size_t kHandshakeHeader = 4;
constexpr size_t kMaxRecordPayload = 16384 + 2048;  // the largest record a peer may send

size_t Byte(std::string_view b, size_t i) { return static_cast<uint8_t>(b[i]); }

}  // namespace

ClientHelloScan ScanClientHello(std::string_view bytes) {
  // Handshake message bytes seen so far and the length the message needs (0: header not yet).
  size_t message = 0;
  size_t message_length = 0;
  uint8_t header[kHandshakeHeader] = {};
  size_t at = 0;
  for (;;) {
    if (bytes.size() < at + kRecordHeader) {
      // The record header bytes that did arrive must already look right.
      for (size_t i = at; i < bytes.size(); ++i) {
        // Only the type and major version bytes can be judged early; the length bytes may hold
        // anything.
        if ((i == at && Byte(bytes, i) != 22) || (i == at + 1 && Byte(bytes, i) != 3)) {
          return {ClientHelloScan::kNotClientHello, 0};
        }
      }
      return {ClientHelloScan::kNeedMore, at + kRecordHeader};
    }
    size_t payload = Byte(bytes, at + 3) << 8 | Byte(bytes, at + 4);
    if (Byte(bytes, at) != 22 || Byte(bytes, at + 1) != 3 || payload == 0 ||
        payload > kMaxRecordPayload) {
      return {ClientHelloScan::kNotClientHello, 0};
    }
    size_t start = at + kRecordHeader;
    size_t end = start + payload;
    if (end > kMaxClientHelloBytes) return {ClientHelloScan::kNotClientHello, 0};
    for (size_t i = start; i < end && i < bytes.size(); ++i, ++message) {
      if (message < kHandshakeHeader) header[message] = static_cast<uint8_t>(bytes[i]);
      if (message + 1 == kHandshakeHeader) {
        if (header[0] != 1) return {ClientHelloScan::kNotClientHello, 0};
        // The length counts the 4 header bytes too: a header 1,0,0,196 gives 200, so the message
        // ends at its byte 199.
        message_length =
            kHandshakeHeader + (size_t{header[1]} << 16 | size_t{header[2]} << 8 | header[3]);
        if (message_length > kMaxClientHelloBytes) {
          return {ClientHelloScan::kNotClientHello, 0};
        }
      }
      if (message_length != 0 && message + 1 == message_length) {
        return {ClientHelloScan::kComplete, 0};
      }
    }
    // Waits for the whole record: a header 22,3,1,0,200 at offset 0 gives need 205.
    if (bytes.size() < end) return {ClientHelloScan::kNeedMore, end};
    at = end;
  }
}

}  // namespace kavu::relay

/*
 * Tests ScanClientHello, which sorts the bytes read so far on a connection into a whole
 * ClientHello, a prefix that needs more bytes, or bytes that cannot start a ClientHello.
 */
#include "relay/client_hello.h"

#include <gtest/gtest.h>

#include "relay/tests/tls_test_client.h"

namespace kavu::relay {
namespace {

// `payload` as TLS handshake records of at most `piece` bytes each.
std::string AsRecords(std::string_view payload, size_t piece) {
  // Each record gets a five-byte header whose last two bytes are the part's length, high byte
  // first; a 250-byte payload with piece 100 gives records of 100, 100 and 50 bytes.
  std::string out;
  for (size_t at = 0; at < payload.size(); at += piece) {
    std::string_view part = payload.substr(at, piece);
    out += {'\x16', '\x03', '\x01', static_cast<char>(part.size() >> 8),
            static_cast<char>(part.size() & 0xff)};
    out += part;
  }
  return out;
}

TEST(ScanClientHelloTest, WholeOnlyOnceEveryByteOfARealClientHelloIsThere) {
  const std::string hello = testing::ClientHelloBytes();
  ASSERT_GT(hello.size(), 100u);
  // The first five bytes are the client's own record header; the rest is re-wrapped into smaller
  // records.
  const std::string payload = hello.substr(5);
  // As the client sent it, and the same message split over several records.
  for (const std::string& flight : {hello, AsRecords(payload, 100), AsRecords(payload, 1)}) {
    SCOPED_TRACE(flight.size());
    // Every strict prefix must ask for more, and for a count past what it has but never past the
    // whole flight.
    for (size_t n = 0; n < flight.size(); ++n) {
      ClientHelloScan scan = ScanClientHello(std::string_view(flight).substr(0, n));
      ASSERT_EQ(scan.status, ClientHelloScan::kNeedMore) << n << " bytes";
      ASSERT_GT(scan.need, n);
      ASSERT_LE(scan.need, flight.size());
    }
    EXPECT_EQ(ScanClientHello(flight).status, ClientHelloScan::kComplete);
  }
}

TEST(ScanClientHelloTest, BytesThatCannotStartAClientHelloAreRefusedAtOnce) {
  const std::string hello = testing::ClientHelloBytes();
  std::string server_hello = hello;
  server_hello[5] = 2;  // handshake type: ServerHello
  std::string version_2 = hello;
  version_2[1] = 2;
  // Only a record header with its length raised: it must be refused from the header alone, with no
  // body to read.
  std::string huge = hello.substr(0, 5);
  huge[3] = '\x7f';  // a record far longer than TLS allows
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"one byte of text", "G"},
      {"an HTTP request", "GET / HTTP/1.1\r\n"},
      {"an alert record", std::string("\x15\x03\x01\x00\x02\x02\x28", 7)},
      {"record version 2", version_2},
      {"a ServerHello", server_hello},
      {"an empty record", std::string("\x16\x03\x01\x00\x00", 5)},
      {"an oversized record", huge},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScanClientHello(c.bytes).status, ClientHelloScan::kNotClientHello) << c.name;
  }
}

}  // namespace
}  // namespace kavu::relay

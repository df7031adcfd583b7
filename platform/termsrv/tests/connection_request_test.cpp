/*
 * Tests reading the protocols an RDP client asks for in its first packet. ParseConnectionRequest
 * classifies a byte string as complete, incomplete or invalid and reports the protocol mask.
 * PeekRequestedProtocols waits on a socket until a whole request has arrived and leaves the bytes
 * unread. Request and NegRequest build the packets the cases use.
 */
#include "platform/termsrv/connection_request.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace kavu::platform {
namespace {

// A connection request as clients send it: TPKT, X.224 CR, then `tail` (cookie and/or
// negotiation request).
std::string Request(const std::string& tail) {
  std::string x224 = std::string("\xE0\x00\x00\x00\x00\x00", 6) + tail;
  // The byte before the X.224 part holds its length. With NegRequest(kProtocolTls) as tail, x224
  // is 6 + 8 = 14 bytes, pdu is 15 and the total is 19, written big-endian into the third and
  // fourth header bytes.
  std::string pdu = std::string(1, static_cast<char>(x224.size())) + x224;
  size_t length = pdu.size() + 4;
  return std::string("\x03\x00", 2) + static_cast<char>(length >> 8) +
         static_cast<char>(length & 0xFF) + pdu;
}

std::string NegRequest(uint32_t protocols) {
  std::string r("\x01\x00\x08\x00", 4);
  // Appends the mask little-endian after the four fixed bytes, so protocols 3 gives 03 00 00 00.
  for (int i = 0; i < 4; ++i) r += static_cast<char>((protocols >> (8 * i)) & 0xFF);
  return r;
}

TEST(ConnectionRequestTest, ReadsTheRequestedProtocols) {
  const std::string cookie = "Cookie: mstshash=alice\r\n";
  struct Case {
    const char* label;
    std::string bytes;
    RequestParse want;
    uint32_t protocols;
  };
  // A cookie without its CRLF or a negotiation request short of 8 bytes makes the request invalid.
  // A request cut short at the packet level, such as 12 of 19 bytes or a three-byte header, is
  // only incomplete.
  const Case cases[] = {
      {"TLS", Request(NegRequest(kProtocolTls)), RequestParse::kComplete, kProtocolTls},
      {"TLS and NLA after a cookie", Request(cookie + NegRequest(3)), RequestParse::kComplete, 3},
      {"cookie only: standard security", Request(cookie), RequestParse::kComplete, kProtocolRdp},
      {"nothing after the header", Request(""), RequestParse::kComplete, kProtocolRdp},
      {"half a request", Request(NegRequest(1)).substr(0, 12), RequestParse::kIncomplete, 0},
      {"three bytes", std::string("\x03\x00\x00", 3), RequestParse::kIncomplete, 0},
      {"not TPKT", "GET / HTTP/1.1\r\n\r\n", RequestParse::kInvalid, 0},
      {"cookie without its end", Request("Cookie: mstshash=al"), RequestParse::kInvalid, 0},
      {"short negotiation request", Request(std::string("\x01\x00\x08\x00\x01", 5)),
       RequestParse::kInvalid, 0},
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a complete parse that never writes the mask fails.
    uint32_t protocols = 0xDEAD;
    EXPECT_EQ(ParseConnectionRequest(c.bytes, &protocols), c.want) << c.label;
    if (c.want == RequestParse::kComplete) {
      EXPECT_EQ(protocols, c.protocols) << c.label;
    }
  }
}

TEST(ConnectionRequestTest, PeekWaitsForTheWholeRequestAndLeavesItOnTheSocket) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const std::string request = Request(NegRequest(kProtocolTls));
  std::thread writer([&] {
    // The first write stops one byte past the 4-byte header, and the pause makes the peek see a
    // partial request that it must wait on.
    ASSERT_EQ(write(sv[1], request.data(), 5), 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(write(sv[1], request.data() + 5, request.size() - 5),
              static_cast<ssize_t>(request.size() - 5));
  });
  std::optional<uint32_t> protocols = PeekRequestedProtocols(sv[0], std::chrono::seconds(5));
  writer.join();
  ASSERT_TRUE(protocols.has_value());
  EXPECT_EQ(*protocols, kProtocolTls);
  std::string left(request.size(), '\0');
  // Reading the full length afterwards shows the peek left every byte in the socket.
  EXPECT_EQ(read(sv[0], left.data(), left.size()), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(left, request);

  // Silence and a closed peer both end the wait without a result.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(PeekRequestedProtocols(sv[0], std::chrono::milliseconds(100)).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  close(sv[1]);
  EXPECT_FALSE(PeekRequestedProtocols(sv[0], std::chrono::seconds(5)).has_value());
  close(sv[0]);
}

TEST(ConnectionRequestTest, PeekSeesAClientThatEndsHalfWayThroughItsRequestAtOnce) {
  const std::string request = Request(NegRequest(kProtocolTls));
  // Each count stops short of a whole request, from nothing at all to one byte less. The peer's
  // close must end the wait well inside the 60 s timeout.
  for (size_t sent : {size_t{0}, size_t{3}, size_t{5}, request.size() - 1}) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], request.data(), sent), static_cast<ssize_t>(sent));
    close(sv[1]);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(PeekRequestedProtocols(sv[0], std::chrono::seconds(60)).has_value()) << sent;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
        << "the end after " << sent << " bytes was not seen";
    close(sv[0]);
  }
}

}  // namespace
}  // namespace kavu::platform

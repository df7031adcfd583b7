// The private protocol between the terminal server and a session's Winlogon host, byte for byte.
#include "platform/winlogon/winlogon_protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/base/hex.h"

namespace kavu::platform {
namespace {

using namespace std::string_literals;
using Desktop = WinlogonShowDesktop::Desktop;
using Kind = WinlogonLogonReply::Kind;

// One message with the exact packet it must encode to: the type letter comes first, and each text
// field is followed by a NUL, so a message without fields is the single letter.
struct Case {
  const char* name;
  WinlogonMessage message;
  std::string bytes;
};

// Shared by the byte-exact test and the socket-pair test. "p\x01w" shows a control byte passing
// through a password unchanged, and "Cbob\0\0\0\0" shows that empty fields still take their NUL.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"connect", WinlogonConnect{"alice", "DOM", SecretText("p\x01w"), "WS1"},
       "Calice\0DOM\0p\x01w\0WS1\0"s},
      {"connect without a password", WinlogonConnect{"bob", "", SecretText(), ""}, "Cbob\0\0\0\0"s},
      {"the Default desktop", WinlogonShowDesktop{Desktop::kDefault}, "DDefault\0"s},
      {"the Winlogon desktop", WinlogonShowDesktop{Desktop::kWinlogon}, "DWinlogon\0"s},
      {"logged on", WinlogonLoggedOn{"alice", ""}, "Lalice\0\0"s},
      {"stay", WinlogonLogonReply{Kind::kStay, ":12"}, "Rstay\0:12\0"s},
      {"moved", WinlogonLogonReply{Kind::kMoved, ""}, "Rmoved\0\0"s},
      {"ended", WinlogonLogonReply{Kind::kEnded, ""}, "Rended\0\0"s},
      {"disconnect", WinlogonDisconnect{}, "X"s},
      {"log off", WinlogonLogoff{}, "O"s},
      {"logged off", WinlogonLoggedOff{}, "F"s},
  };
  return cases;
}

TEST(WinlogonProtocolTest, EachMessageHasItsBytesBothWays) {
  for (const Case& c : Cases()) {
    // The comparison is made in hex, so a mismatch prints readable bytes instead of NULs and
    // control characters.
    EXPECT_EQ(HexFromBytes(EncodeWinlogonMessage(c.message)), HexFromBytes(c.bytes)) << c.name;
    std::optional<WinlogonMessage> back = DecodeWinlogonMessage(c.bytes);
    ASSERT_TRUE(back) << c.name << ": " << HexFromBytes(c.bytes);
    EXPECT_TRUE(*back == c.message) << c.name;
    // The type a decoded message reports must equal the packet's first byte.
    EXPECT_EQ(static_cast<char>(TypeOf(*back)), c.bytes[0]) << c.name;
  }
}

TEST(WinlogonProtocolTest, MessagesRoundTripAndMalformedOnesAreRefused) {
  const WinlogonMessage messages[] = {
      WinlogonConnect{"alice", "DOM", SecretText("p\x01w"), ""},
      WinlogonLoggedOn{"alice", ""},
      WinlogonShowDesktop{Desktop::kDefault},
      WinlogonLogoff{},
  };
  for (const WinlogonMessage& m : messages) {
    std::optional<WinlogonMessage> back = DecodeWinlogonMessage(EncodeWinlogonMessage(m));
    ASSERT_TRUE(back);
    EXPECT_EQ(TypeOf(*back), TypeOf(m));
    EXPECT_TRUE(*back == m);
  }
  const std::string connect = EncodeWinlogonMessage(messages[0]);
  // The packets are, in order: empty; an unknown type; a connect missing its last NUL; logged-on
  // with one field where two are needed; a byte after the last NUL; and a fieldless type carrying
  // a field.
  for (const std::string& bad :
       {std::string(), std::string("Z"), connect.substr(0, connect.size() - 1),
        std::string("L\0", 2), connect + "x", std::string("O", 1) + "extra" + '\0'}) {
    EXPECT_FALSE(DecodeWinlogonMessage(bad)) << bad.size();
  }
}

TEST(WinlogonProtocolTest, PacketsOutsideTheVocabularyAreRefused) {
  const struct {
    const char* why;
    std::string bytes;
  } cases[] = {
      {"connect with three fields", "Calice\0DOM\0pw\0"s},
      {"connect with five fields", "Calice\0DOM\0pw\0WS1\0more\0"s},
      {"a desktop that is not one of the two", "DDesktop2\0"s},
      {"a desktop name in another case", "Ddefault\0"s},
      {"a reply that is not a word of the protocol", "Rstayed\0:12\0"s},
      {"a reply without its display", "Rstay\0"s},
      {"logged on without a domain", "Lalice\0"s},
      {"a disconnect with a field", "X\0"s},
      {"logged off with text", "Fbye\0"s},
      {"a type byte only the other way round", "c"s},
      {"a NUL for a type", "\0"s},
      {"an oversized connect", "C" + std::string(kMaxWinlogonPacket, 'a') + "\0\0\0\0"s},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeWinlogonMessage(c.bytes)) << c.why;
  // The largest packet taken, and one byte more.
  std::string largest = "C" + std::string(kMaxWinlogonPacket - 5, 'a') + "\0\0\0\0"s;
  ASSERT_EQ(largest.size(), kMaxWinlogonPacket);
  EXPECT_TRUE(DecodeWinlogonMessage(largest));
  largest.insert(1, "a");
  EXPECT_FALSE(DecodeWinlogonMessage(largest));
}

TEST(WinlogonProtocolTest, APairCarriesOneMessagePerPacketAndRefusesAnOversizedOne) {
  int pair[2];
  // SOCK_SEQPACKET keeps packet boundaries, so each send comes out as one receive.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  for (const Case& c : Cases()) {
    ASSERT_TRUE(SendWinlogonMessage(pair[0], c.message)) << c.name;
    std::optional<WinlogonMessage> got = ReceiveWinlogonMessage(pair[1]);
    ASSERT_TRUE(got) << c.name;
    EXPECT_TRUE(*got == c.message) << c.name;
  }
  // The password alone is kMaxWinlogonPacket bytes, so the packet is over the limit: the send goes
  // through, but the receiving side refuses it.
  WinlogonConnect big{"alice", "", SecretText(std::string(kMaxWinlogonPacket, 'p')), ""};
  ASSERT_TRUE(SendWinlogonMessage(pair[0], big));
  EXPECT_FALSE(ReceiveWinlogonMessage(pair[1]));
  close(pair[0]);
  // With the peer closed, the receive returns nothing instead of blocking.
  EXPECT_FALSE(ReceiveWinlogonMessage(pair[1])) << "the peer is gone";
  close(pair[1]);
}

}  // namespace
}  // namespace kavu::platform

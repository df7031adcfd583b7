// The session channel protocol between a session's programs and the terminal server, byte for
// byte.
#include "platform/sessions/channel_protocol.h"

#include <gtest/gtest.h>

#include "platform/base/hex.h"

namespace kavu::platform {
namespace {

using namespace std::string_literals;
using Type = ChannelMessageType;

// Each case ties an encoder call, the decoded message and the literal datagram together. The first
// byte is the message type and the rest is its body, which for a reply is one status byte. Because
// both directions are checked, a changed enum value or encoder breaks here.
TEST(ChannelProtocolTest, EachMessageHasItsBytesBothWays) {
  const struct {
    const char* name;
    std::string encoded;
    ChannelMessage message;
    std::string bytes;
  } cases[] = {
      {"open",
       EncodeChannelMessage(Type::kOpen, "SEAMLES"),
       {Type::kOpen, "SEAMLES"},
       "\x01SEAMLES"s},
      {"open taken",
       EncodeChannelReply(Type::kOpenReply, ChannelStatus::kOk),
       {Type::kOpenReply, "\0"s},
       "\x02\x00"s},
      {"open refused",
       EncodeChannelReply(Type::kOpenReply, ChannelStatus::kNotJoined),
       {Type::kOpenReply, "\x01"s},
       "\x02\x01"s},
      {"data",
       EncodeChannelMessage(Type::kData, "a\0b"s),
       {Type::kData, "a\0b"s},
       "\x03"
       "a\0b"s},
      {"empty data", EncodeChannelMessage(Type::kData, ""), {Type::kData, ""}, "\x03"s},
      {"write taken",
       EncodeChannelReply(Type::kWriteReply, ChannelStatus::kOk),
       {Type::kWriteReply, "\0"s},
       "\x04\x00"s},
      {"write too large",
       EncodeChannelReply(Type::kWriteReply, ChannelStatus::kTooLarge),
       {Type::kWriteReply, "\x04"s},
       "\x04\x04"s},
      {"read timed out",
       EncodeChannelReply(Type::kWriteReply, ChannelStatus::kTimeout),
       {Type::kWriteReply, "\x06"s},
       "\x04\x06"s},
  };
  // Compared as hex so that a difference in embedded zero bytes, as in "a\0b", shows legibly in
  // the failure message.
  for (const auto& c : cases) {
    EXPECT_EQ(HexFromBytes(c.encoded), HexFromBytes(c.bytes)) << c.name;
    std::optional<ChannelMessage> back = DecodeChannelMessage(c.bytes);
    ASSERT_TRUE(back) << c.name << ": " << HexFromBytes(c.bytes);
    EXPECT_TRUE(*back == c.message) << c.name << ": " << HexFromBytes(back->body);
  }
  // status() reads the reply's single body byte back as a ChannelStatus, for open and write
  // replies alike.
  EXPECT_EQ(DecodeChannelMessage("\x02\x01"s)->status(), ChannelStatus::kNotJoined);
  EXPECT_EQ(DecodeChannelMessage("\x04\x00"s)->status(), ChannelStatus::kOk);
}

TEST(ChannelProtocolTest, DatagramsOutsideTheProtocolAreRefused) {
  const struct {
    const char* why;
    std::string bytes;
  } cases[] = {
      {"empty", ""s},
      {"type 0", "\x00SEAMLES"s},
      {"type 5", "\x05x"s},
      {"an open without a name", "\x01"s},
      {"a name of eight characters",
       "\x01"
       "EIGHTCHR"s},
      {"a name with a blank",
       "\x01"
       "A B"s},
      {"a name with a control character",
       "\x01"
       "A\tB"s},
      {"a reply without its status", "\x02"s},
      {"a reply with two bytes", "\x04\x00\x00"s},
      {"a status the protocol lacks", "\x02\x07"s},
      {"a write status the protocol lacks", "\x04\xff"s},
      {"oversized data", "\x03"s + std::string(kMaxChannelMessage + 1, 'x')},
  };
  // Decoding is strict. A datagram needs a known type, and an open needs a name of one to seven
  // printable characters with no blank. A reply needs exactly one known status byte, and data may
  // be at most kMaxChannelMessage bytes.
  for (const auto& c : cases) EXPECT_FALSE(DecodeChannelMessage(c.bytes)) << c.why;
  // The data limit counts the body only, so kMaxChannelMessage bytes plus the type byte still
  // decode.
  EXPECT_TRUE(DecodeChannelMessage("\x03"s + std::string(kMaxChannelMessage, 'x')))
      << "the largest message";
}

}  // namespace
}  // namespace kavu::platform

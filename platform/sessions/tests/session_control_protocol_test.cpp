// The terminal server's control protocol, byte for byte: requests, replies and their bodies.
#include "platform/sessions/session_control_protocol.h"

#include <gtest/gtest.h>

#include "platform/base/hex.h"

namespace kavu::platform {
namespace {

using namespace std::string_literals;
using Type = ControlRequestType;

// Every request type round-trips: the encoder must produce exactly these bytes, and decoding them
// must give back each field. The layout is a type byte, a little-endian u32 session, and then
// type-specific fields.
TEST(SessionControlProtocolTest, EachRequestHasItsBytesBothWays) {
  // Logon carries its user and domain outside the brace initialiser, so it is built here and
  // copied into the table.
  ControlRequest logon{Type::kLogon, 3, 0};
  logon.user = "alice";
  logon.domain = "DOM";
  const struct {
    const char* name;
    ControlRequest request;
    std::string bytes;
  } cases[] = {
      {"enumerate", {Type::kEnumerate, 0, 0}, "\x01"s},
      {"query", {Type::kQuery, 2, 5}, "\x02\x02\0\0\0\x05\0\0\0"s},
      {"query of the current session",
       {Type::kQuery, 0xFFFFFFFF, 16},
       "\x02\xff\xff\xff\xff\x10\0\0\0"s},
      {"log off and wait", {Type::kLogoff, 7, 0, true}, "\x03\x07\0\0\0\x01\0\0\0"s},
      {"log off, no wait", {Type::kLogoff, 7, 0, false}, "\x03\x07\0\0\0\0\0\0\0"s},
      {"disconnect", {Type::kDisconnect, 0x01020304, 0, true}, "\x04\x04\x03\x02\x01\x01\0\0\0"s},
      {"logon", logon,
       "\x05\x03\0\0\0"
       "alice\0DOM\0"s},
  };
  // Hex strings are compared rather than raw bytes, so a mismatch prints readably even when the
  // bytes include NULs.
  for (const auto& c : cases) {
    EXPECT_EQ(HexFromBytes(EncodeControlRequest(c.request)), HexFromBytes(c.bytes)) << c.name;
    std::optional<ControlRequest> back = DecodeControlRequest(c.bytes);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(back->type, c.request.type) << c.name;
    EXPECT_EQ(back->session, c.request.session) << c.name;
    EXPECT_EQ(back->info_class, c.request.info_class) << c.name;
    EXPECT_EQ(back->wait, c.request.wait) << c.name;
    EXPECT_EQ(back->user, c.request.user) << c.name;
    EXPECT_EQ(back->domain, c.request.domain) << c.name;
  }
}

// Each input is refused: empty, unknown type 6, type 0, a query one byte short or one byte long, a
// log-off wait of 2 (only 0 or 1), an enumerate with a trailing byte, a logon without its final
// NUL, and a logon with a byte after it.
TEST(SessionControlProtocolTest, MalformedRequestsAreRefused) {
  for (const std::string& bad :
       {""s, "\x06"s, "\x00"s, "\x02\x02\0\0\0\x05\0\0"s, "\x02\x02\0\0\0\x05\0\0\0\0"s,
        "\x03\x07\0\0\0\x02\0\0\0"s, "\x01\0"s,
        "\x05\x03\0\0\0"
        "alice\0DOM"s,
        "\x05\x03\0\0\0"
        "alice\0DOM\0x"s})
    EXPECT_FALSE(DecodeControlRequest(bad)) << HexFromBytes(bad);
}

// A reply is one status byte; a body follows only when the status is kOk.
TEST(SessionControlProtocolTest, RepliesAndTheirBodiesHaveTheirBytesBothWays) {
  const struct {
    const char* name;
    ControlReply reply;
    std::string bytes;
  } replies[] = {
      {"ok with a value",
       {ControlStatus::kOk, "alice\0"s},
       "\x00"
       "alice\0"s},
      {"ok alone", {ControlStatus::kOk, ""}, "\x00"s},
      {"no session", {ControlStatus::kNoSession, ""}, "\x01"s},
      {"denied", {ControlStatus::kAccessDenied, ""}, "\x02"s},
      {"not supported", {ControlStatus::kNotSupported, ""}, "\x04"s},
      {"busy", {ControlStatus::kBusy, ""}, "\x05"s},
  };
  for (const auto& c : replies) {
    EXPECT_EQ(HexFromBytes(EncodeControlReply(c.reply)), HexFromBytes(c.bytes)) << c.name;
    std::optional<ControlReply> back = DecodeControlReply(c.bytes);
    ASSERT_TRUE(back) << c.name;
    EXPECT_TRUE(*back == c.reply) << c.name;
  }
  // A refusal carries no body, whatever follows it.
  EXPECT_EQ(EncodeControlReply({ControlStatus::kNoSession, "x"}), "\x01"s);
  // Decoding a refusal ignores any trailing bytes rather than rejecting them.
  EXPECT_TRUE(DecodeControlReply("\x02junk"s)->body.empty());
  EXPECT_FALSE(DecodeControlReply(""s));
  EXPECT_FALSE(DecodeControlReply("\x06"s)) << "a status the protocol lacks";

  // An enumerate body is a u32 count, then per session a u32 id, a u32 state, a one-byte name
  // length and the name bytes. For example, "RDP-Tcp#3" is id 3, state 4, length 9.
  const std::vector<EnumeratedSession> sessions = {{0, 0, "Console"}, {3, 4, "RDP-Tcp#3"}};
  const std::string listed =
      "\x02\0\0\0"
      "\0\0\0\0\0\0\0\0\x07"
      "Console"
      "\x03\0\0\0\x04\0\0\0\x09"
      "RDP-Tcp#3"s;
  EXPECT_EQ(HexFromBytes(EncodeEnumerateReply(sessions)), HexFromBytes(listed));
  EXPECT_EQ(DecodeEnumerateReply(listed), sessions);
  // A count of zero with nothing after it decodes to an empty list, not a failure.
  EXPECT_EQ(DecodeEnumerateReply("\0\0\0\0"s), std::vector<EnumeratedSession>{});

  // A logon body is a u32 outcome (stay 0, moved 1, ended 2) followed by the default display in
  // the remaining bytes.
  const struct {
    const char* name;
    LogonReply reply;
    std::string bytes;
  } logons[] = {
      {"stay", {SessionLogonOutcome::kStay, ":12"}, "\0\0\0\0:12"s},
      {"moved", {SessionLogonOutcome::kMoved, ""}, "\x01\0\0\0"s},
      {"ended", {SessionLogonOutcome::kEnded, ""}, "\x02\0\0\0"s},
  };
  for (const auto& c : logons) {
    EXPECT_EQ(HexFromBytes(EncodeLogonReply(c.reply)), HexFromBytes(c.bytes)) << c.name;
    EXPECT_EQ(DecodeLogonReply(c.bytes), c.reply) << c.name;
  }
}

// The single-record body is checked to decode first, so each refusal below is caused by its own
// change.
TEST(SessionControlProtocolTest, MalformedReplyBodiesAreRefused) {
  const std::string one =
      "\x01\0\0\0\x01\0\0\0\x04\0\0\0\x03"
      "abc"s;
  ASSERT_TRUE(DecodeEnumerateReply(one));
  // Refused: empty, a short count, a truncated name, a trailing byte, a count of 2 with one
  // record, a huge count with no records, and a record missing its length byte.
  for (const std::string& bad :
       {""s, "\x01\0\0"s, one.substr(0, one.size() - 1), one + "x", "\x02\0\0\0"s + one.substr(4),
        "\xff\xff\xff\xff"s, "\x01\0\0\0\x01\0\0\0\x04\0\0\0"s})
    EXPECT_FALSE(DecodeEnumerateReply(bad)) << HexFromBytes(bad);
  // Refused: empty, a short outcome, outcome 3, and bytes 00 00 00 01, which read little-endian as
  // 0x01000000.
  for (const std::string& bad : {""s, "\0\0\0"s, "\x03\0\0\0"s, "\0\0\0\x01:12"s})
    EXPECT_FALSE(DecodeLogonReply(bad)) << HexFromBytes(bad);
}

}  // namespace
}  // namespace kavu::platform

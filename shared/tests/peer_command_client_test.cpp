#include "shared/peer_command_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_peer_network.h"

namespace kavu {
namespace {

using std::chrono::milliseconds;
using testing::FakePeerNetwork;

// One NUL byte, built with the count-and-char constructor because a std::string made from the
// literal "\0" would be empty; scripted replies append it to mark their end.
const std::string kNul(1, '\0');

class PeerCommandClientTest : public ::testing::Test {
 protected:
  PeerCommandClientTest() {
    net_.AddHost("TS2", "127.0.0.12");
    net_.At("127.0.0.12");
  }
  // Each call makes a fresh client on the shared fake network, so state set on net_ carries across
  // clients. Its lambda captures this, so a client must not outlive the fixture, and log_ collects
  // the lines of every client in a test.
  PeerCommandClient Client(PeerClientOptions options = {}) {
    return PeerCommandClient(
        net_, [this](std::string_view line) { log_.emplace_back(line); }, options);
  }
  FakePeerNetwork net_;
  std::vector<std::string> log_;
};

TEST_F(PeerCommandClientTest, ResolvesAddressesNamesAndNothingElse) {
  PeerCommandClient client = Client();
  struct Case {
    std::string name;
    bool found;
    std::string address;
  } cases[] = {
      {"127.0.0.13", true, "127.0.0.13"},
      {"ts2", true, "127.0.0.12"},
      {"NOSUCH", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    // Preset to a non-empty value so the expectations show that a failed lookup clears the output
    // to "" rather than leaving it untouched.
    std::string address = "stale";
    EXPECT_EQ(client.ResolveAddress(c.name, &address), c.found) << c.name;
    EXPECT_EQ(address, c.address) << c.name;
  }
  // Each lookup logs two lines, "Resolve Address for" and "Resolved ... to ...", so index 5 is the
  // second line of the third case, NOSUCH, resolved to nothing.
  EXPECT_EQ(log_[0], "Resolve Address for 127.0.0.13");
  EXPECT_EQ(log_[1], "Resolved 127.0.0.13 to 127.0.0.13");
  EXPECT_EQ(log_[5], "Resolved NOSUCH to ");
}

TEST_F(PeerCommandClientTest, EndsTheCommandWithOneCrAndLogsTheExchange) {
  net_.Answer("127.0.0.12", "SRVLOAD", "12");
  PeerCommandClient client = Client();
  // The second send already ends in CR, yet the wire shows the same 8 bytes both times, so a CR is
  // added only when missing.
  EXPECT_EQ(client.SendCommand("TS2", 30000, "SRVLOAD").text, "12");
  EXPECT_EQ(client.SendCommand("TS2", 30000, "SRVLOAD\r").text, "12");
  EXPECT_EQ(net_.sent(), (std::vector<std::string>{"SRVLOAD\r", "SRVLOAD\r"}));
  EXPECT_EQ(net_.connected()[0], "127.0.0.12:30000");
  EXPECT_EQ(log_.front(), "SEND_COMMAND SRVLOAD");
  // The log opens with the command as given and closes with the command as sent, CR included.
  EXPECT_EQ(log_.back(), "EXIT SEND_COMMAND SRVLOAD\r");
}

TEST_F(PeerCommandClientTest, EmptyCommandSendsNothing) {
  // An empty command yields empty text without ever connecting.
  PeerReply reply = Client().SendCommand("TS2", 30000, "");
  EXPECT_EQ(reply.text, "");
  EXPECT_TRUE(net_.connected().empty());
}

TEST_F(PeerCommandClientTest, ReplyEndsAtNulCloseErrorOrSilence) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::string text;
    bool complete;
  } cases[] = {
      {"nul ends it, later bytes are ignored", {"4", "2" + kNul + "junk"}, "42", true},
      {"empty reply is one nul", {kNul}, "", true},
      {"close without nul keeps the bytes", {"12"}, "12", false},
      {"reset midway keeps the bytes before it", {"AB", FakePeerNetwork::kReset, "C"}, "AB", false},
      {"silence past the reply time-out", {"7", FakePeerNetwork::kSilence}, "7", false},
      {"multi-line reply keeps its ESC",
       {"a\x1b"
        "b" +
        kNul},
       "a\x1b"
       "b",
       true},
  };
  PeerClientOptions options;
  // A short reply time-out keeps the silence case from waiting long.
  options.reply_timeout = milliseconds(100);
  for (const Case& c : cases) {
    // Every case rescripts the same command on the same host and uses a new client, so no case
    // sees another's reply.
    net_.At("127.0.0.12").replies["GETFILEX"] = c.chunks;
    PeerReply reply = Client(options).SendCommand("TS2", 30000, "GETFILEX");
    EXPECT_EQ(reply.text, c.text) << c.what;
    EXPECT_EQ(reply.complete, c.complete) << c.what;
  }
}

TEST_F(PeerCommandClientTest, FailureTextsTakeThePlaceOfTheReply) {
  PeerCommandClient client = Client();
  EXPECT_EQ(client.SendCommand("UNKNOWN", 30000, "SRVLOAD").text, kErrConnecting);
  // An unresolvable name is still tried, unchanged, with the port appended.
  EXPECT_EQ(net_.connected().back(), "UNKNOWN:30000");  // the name kept as given

  net_.At("127.0.0.12").accepts = false;
  PeerReply refused = client.SendCommand("127.0.0.12", 30000, "SRVLOAD");
  EXPECT_EQ(refused.text, kErrConnecting);
  EXPECT_FALSE(refused.complete);

  net_.At("127.0.0.12").accepts = true;
  // The fake sends fewer bytes than the command's eight, which must surface as kErrSendCmd rather
  // than a reply.
  net_.At("127.0.0.12").short_send = 3;
  EXPECT_EQ(client.SendCommand("127.0.0.12", 30000, "SRVLOAD").text, kErrSendCmd);
}

TEST_F(PeerCommandClientTest, PassesItsTimeOutsAndCapsLongReplies) {
  PeerClientOptions options;
  options.reply_timeout = milliseconds(1234);
  // With a cap of 4, eight data bytes are cut to "ABCD" and the reply is incomplete; four bytes
  // plus the NUL still count as complete.
  options.max_reply_bytes = 4;
  net_.At("127.0.0.12").replies["GETCONF"] = {"ABCDEFGH" + kNul};
  PeerCommandClient client = Client(options);
  PeerReply reply = client.SendCommand("TS2", 30000, "GETCONF");
  EXPECT_EQ(reply.text, "ABCD");
  EXPECT_FALSE(reply.complete);
  EXPECT_EQ(client.PingServer("TS2"), 0);
  // Connect and echo time-outs stay fixed at 5000 and 3000 ms, while the receive time-out follows
  // reply_timeout.
  EXPECT_EQ(net_.timeouts().connect, milliseconds(5000));
  EXPECT_EQ(net_.timeouts().receive, milliseconds(1234));
  EXPECT_EQ(net_.timeouts().echo, milliseconds(3000));

  // Exactly the cap still fits.
  net_.At("127.0.0.12").replies["GETCONF"] = {"ABCD" + kNul};
  EXPECT_TRUE(client.SendCommand("TS2", 30000, "GETCONF").complete);
}

// Anything but a NUL-ended whole decimal gives -1: a reply closed early, an error text, an empty
// reply, trailing space, or a number past the int range. A genuine "-1" is indistinguishable from
// failure.
TEST_F(PeerCommandClientTest, GetLoadFromTakesOnlyAWholeNumberEndedByNul) {
  struct Case {
    std::vector<std::string> chunks;
    int load;
  } cases[] = {
      {{"17" + kNul}, 17},      {{"0" + kNul}, 0},
      {{"-1" + kNul}, -1},      {{"12"}, -1},  // closed before its NUL
      {{"*ERR_X*" + kNul}, -1}, {{kNul}, -1},
      {{"3 " + kNul}, -1},      {{"99999999999" + kNul}, -1},
  };
  for (const Case& c : cases) {
    net_.At("127.0.0.12").replies["NOTEPAD|DOM\\U"] = c.chunks;
    EXPECT_EQ(Client().GetLoadFrom("TS2", "NOTEPAD|DOM\\U"), c.load) << c.chunks[0];
  }
  EXPECT_EQ(net_.sent().back(), "NOTEPAD|DOM\\U\r");
}

TEST_F(PeerCommandClientTest, UnreachablePeerIsNeverConnected) {
  // With echo off the ping fails, so both load queries return their failure values before any
  // connection is made.
  net_.At("127.0.0.12").echo = false;
  net_.Answer("127.0.0.12", "*", "5");
  PeerCommandClient client = Client();
  EXPECT_EQ(client.GetLoadFrom("TS2", "APP"), -1);
  EXPECT_EQ(client.GetRemoteServerLoad("TS2"), "");
  EXPECT_TRUE(net_.connected().empty());
  EXPECT_NE(client.PingServer("TS2"), 0);
}

TEST_F(PeerCommandClientTest, RemoteServerLoadIsTheReplyAsReceived) {
  net_.Answer("127.0.0.12", "SRVLOAD", "23");
  PeerCommandClient client = Client();
  // GetRemoteServerLoad returns the reply text unparsed, which includes kErrConnecting when the
  // peer refuses.
  EXPECT_EQ(client.GetRemoteServerLoad("TS2"), "23");
  EXPECT_EQ(net_.sent().back(), "SRVLOAD\r");
  net_.At("127.0.0.12").accepts = false;
  EXPECT_EQ(client.GetRemoteServerLoad("TS2"), kErrConnecting);
}

// A load is a short number: a peer that streams a load reply without its NUL is cut off at
// the load's bound, however much it sends.
TEST_F(PeerCommandClientTest, LoadRepliesAreBoundedWhateverThePeerSends) {
  // One MiB of '7' with no NUL; sent twice, it still yields only kMaxLoadReplyBytes characters,
  // and GetLoadFrom gives -1 since no NUL arrived within the bound.
  const std::string flood(1 << 20, '7');
  net_.At("127.0.0.12").replies["SRVLOAD"] = {flood, flood};
  net_.At("127.0.0.12").replies["NOTEPAD"] = {flood};
  PeerCommandClient client = Client();
  std::string load = client.GetRemoteServerLoad("TS2");
  EXPECT_EQ(load, std::string(kMaxLoadReplyBytes, '7'));
  EXPECT_EQ(client.GetLoadFrom("TS2", "NOTEPAD"), -1);
  // A whole load of the bound's length still counts.
  net_.At("127.0.0.12").replies["SRVLOAD"] = {std::string(kMaxLoadReplyBytes, '1') + kNul};
  EXPECT_EQ(client.GetRemoteServerLoad("TS2"), std::string(kMaxLoadReplyBytes, '1'));
  // The bound is the load queries' own: another command takes the options' bound.
  net_.At("127.0.0.12").replies["GETCONF"] = {flood + kNul};
  EXPECT_EQ(client.SendCommand("TS2", 30000, "GETCONF").text.size(), flood.size());
}

TEST(ParseDecimalTest, AcceptsOnlySignedDecimalIntegers) {
  // Accepts an optional sign followed by digits only, within the 32-bit int range; 2147483648 is
  // one past the maximum and fails.
  EXPECT_EQ(ParseDecimal("42"), 42);
  EXPECT_EQ(ParseDecimal("-7"), -7);
  EXPECT_EQ(ParseDecimal("+7"), 7);
  EXPECT_EQ(ParseDecimal("2147483647"), 2147483647);
  for (const char* bad : {"", "+", "-", "+-1", "1a", " 1", "0x10", "2147483648"}) {
    EXPECT_FALSE(ParseDecimal(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kavu

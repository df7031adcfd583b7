/*
 * Drives FarmCommandClient through a TLS test endpoint that acts as the relay. Each test starts an
 * endpoint with Start and then builds a client with Client, which maps the relay name to that
 * endpoint's address, so Start must come first. The endpoint answers through its farm callback and
 * records every line it receives. The tests compare those lines with the relay line forms the
 * client must send. Other tests cover certificate checks, endpoint failures, connect failures
 * bounded by time-outs, and the raw RelayTlsConnection tunnel to a named target.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "client/farm_command_client.h"
#include "client/server_list.h"
#include "client/tests/dripping_peer.h"
#include "client/tests/test_addresses.h"
#include "platform/net/tcp_listener.h"
#include "shared/relay_tls_connection.h"
#include "tests/farm/emulated_farm.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_registry.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/tls_endpoint.h"

namespace kavu::client {
namespace {

using namespace std::chrono_literals;
using testing::TlsEndpoint;

constexpr std::string_view kRelayName = "relay.test";

// Options for an endpoint on a fresh loopback address with a certificate for the relay name. Its
// farm echoes the command with each LF shown as a backslash and n, then adds a NUL and more text;
// the expected replies show the client stops at the NUL.
TlsEndpoint::Options Endpoint(TlsEndpoint::Mode mode = TlsEndpoint::Mode::kNormal) {
  TlsEndpoint::Options o;
  o.address = UniqueTestAddress();
  o.common_name = std::string(kRelayName);
  o.alt_names = {std::string(kRelayName)};
  o.secret = "s3cret";
  o.mode = mode;
  o.farm = [](std::string_view command) {
    // A 500000-byte reply ended by a NUL, so the client must gather it over many reads.
    if (command.starts_with("BIG")) return std::string(500000, 'z') + '\0';
    std::string shown;
    for (char ch : command) shown += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    return "farm saw [" + shown + "]" + '\0' + "after the NUL";
  };
  return o;
}

class RelayRoadTest : public ::testing::Test {
 protected:
  // A client set up for `endpoint`, trusting its CA unless told otherwise.
  FarmCommandClient Client(const TlsEndpoint& endpoint, bool trust_ca = true,
                           std::string secret = "s3cret") {
    // Maps the relay name to the address saved by the last Start, so Client must follow Start.
    resolver_.Add(kRelayName, options_address_);
    // An empty CA file leaves the endpoint's CA untrusted, which the certificate cases with
    // trust_ca false rely on.
    settings_.relay_ca_file = trust_ca ? endpoint.ca_file().string() : "";
    // Short waits keep the failure cases quick; FailuresOfTheEndpointBecomeReplies bounds their
    // total time.
    settings_.relay_read_wait = 100ms;
    settings_.relay_failure_pause = 20ms;
    FarmCommandClient client(
        resolver_, log_, [secret] { return secret; }, settings_);
    client.SetRelay(std::string(kRelayName), endpoint.port_text());
    return client;
  }
  std::unique_ptr<TlsEndpoint> Start(TlsEndpoint::Options o) {
    options_address_ = o.address;
    auto endpoint = std::make_unique<TlsEndpoint>(std::move(o));
    EXPECT_TRUE(endpoint->ok());
    return endpoint;
  }

  testing::FakeResolver resolver_;
  ClientLog log_;
  FarmClientSettings settings_;
  std::string options_address_;
};

TEST_F(RelayRoadTest, SendsTheRelayLineFormsAndPassesTheReplyOn) {
  auto endpoint = Start(Endpoint());
  FarmCommandClient client = Client(*endpoint);
  struct Case {
    std::string command;
    bool check;  // sent with SendCommandViaRelay
    std::string sent;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           // The server argument is not used; the command goes as given, its LF kept.
           {"XTNLIST u d\n", false, "+s3cret|XTNLIST u d\n\n", "farm saw [XTNLIST u d\\n]"},
           {"DOAPPcredentials", false, "+s3cret|DOAPPcredentials\n", "farm saw [DOAPPcredentials]"},
           {"^s3cret\n", true, "^s3cret\n\n", "1"},
           {"^wrong\n", true, "^wrong\n\n", "0"},
       }) {
    // Counting before the call lets each case check that exactly one line reached the endpoint.
    size_t before = endpoint->received().size();
    // Commands starting with ^ go through SendCommandViaRelay and get the endpoint's 1 or 0
    // verdict on the secret; the others go as farm commands, prefixed with +, the secret and a
    // bar.
    std::string reply = c.check ? client.SendCommandViaRelay(c.command)
                                : client.SendFarmCommand("unused", kFarmCommandPort, c.command);
    EXPECT_EQ(reply, c.expected) << c.command;
    auto received = endpoint->received();
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_EQ(received.back(), c.sent);
  }
  // The large reply comes back whole and without its NUL.
  EXPECT_EQ(client.SendFarmCommand("unused", kFarmCommandPort, "BIG"), std::string(500000, 'z'));
  // A line end inside the command would be a second relay line.
  EXPECT_EQ(client.SendFarmCommand("unused", kFarmCommandPort, "XTNLIST u\nd"), kErrSendCmd);
}

TEST_F(RelayRoadTest, RebuildsTheServerListFromARealDronelThroughTheRelay) {
  farm_testing::EmulatedFarm farm(1);
  farm.Write(1, {{"BRAX_SVR.TXT", {"TS1", "TS2"}}, {"ALTERNATE_SVR.TXT", {"", "far.example"}}});
  ASSERT_TRUE(farm.StartDronel(1));
  TlsEndpoint::Options o = Endpoint();
  // Passes each command to the emulated farm's dronel without its trailing LFs, and ends a
  // complete reply with a NUL while leaving an unfinished one unterminated.
  o.farm = [&farm](std::string_view command) {
    std::string line(command);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    PeerReply reply = farm.Ask(1, line);
    return reply.complete ? reply.text + '\0' : reply.text;
  };
  auto endpoint = Start(o);
  FarmCommandClient client = Client(*endpoint);
  testing::FakeRegistry reg;
  // The host argument is not looked up on the relay road, so a name the resolver lacks still
  // works.
  ASSERT_TRUE(Rebuild_Server_List(client, reg, log_, "not-resolved-on-this-road"));
  // TS2 is replaced by the alternate far.example at the same place, while the empty first
  // alternate keeps TS1.
  EXPECT_EQ(platform::ReadRegString(reg, platform::Hive::kCurrentUser, platform::kClientKey,
                                    kServerListValue),
            "TS1,far.example,");
  // The first relay line asks the farm for its server list file.
  EXPECT_EQ(endpoint->received()[0], "+s3cret|GETFILEBRAX_SVR.TXT\n\n");
}

TEST_F(RelayRoadTest, AnEmptySecretStillSendsTheField) {
  TlsEndpoint::Options o = Endpoint();
  o.secret = "";
  auto endpoint = Start(o);
  EXPECT_EQ(Client(*endpoint, true, "").SendFarmCommand("x", kFarmCommandPort, "SRVLOAD"),
            "farm saw [SRVLOAD]");
  // Even with no secret, the line keeps its + prefix and its bar separator.
  EXPECT_EQ(endpoint->received().back(), "+|SRVLOAD\n");
}

TEST_F(RelayRoadTest, JudgesTheCertificateBeforeSendingAnything) {
  struct Case {
    std::string name;
    std::string common_name;
    std::vector<std::string> alt_names;
    bool self_signed;
    bool trust_ca;
    std::string pin;  // "match": the endpoint's own
    bool accepted;
  };
  // Letter case in names does not matter and a common name alone is enough. A wrong common name or
  // a wrong alternative name is refused. A pin admits a self-made certificate only when both the
  // fingerprint and the name match.
  for (const Case& c : std::vector<Case>{
           {"right name", "relay.test", {"relay.test"}, false, true, "", true},
           {"other letter case", "RELAY.Test", {"Relay.TEST"}, false, true, "", true},
           {"common name only", "relay.test", {}, false, true, "", true},
           {"wrong common name", "other.test", {"relay.test"}, false, true, "", false},
           {"wrong alternative name", "relay.test", {"other.test"}, false, true, "", false},
           {"self-made with the right name", "relay.test", {"relay.test"}, true, false, "", false},
           {"untrusted CA", "relay.test", {"relay.test"}, false, false, "", false},
           {"self-made but pinned", "relay.test", {"relay.test"}, true, false, "match", true},
           {"pinned but wrong name", "other.test", {"other.test"}, true, false, "match", false},
           {"another pin", "relay.test", {"relay.test"}, true, false, std::string(64, 'a'), false},
       }) {
    TlsEndpoint::Options o = Endpoint();
    o.common_name = c.common_name;
    o.alt_names = c.alt_names;
    o.self_signed = c.self_signed;
    auto endpoint = Start(o);
    // settings_ outlives each case, so the pin is set every time. "match" stands for the
    // endpoint's own certificate hash, and 64 a's for a well-formed but different one.
    settings_.relay_pin_sha256 = c.pin == "match" ? endpoint->cert_sha256() : c.pin;
    std::string reply =
        Client(*endpoint, c.trust_ca).SendFarmCommand("x", kFarmCommandPort, "SRVLOAD");
    EXPECT_EQ(reply, c.accepted ? "farm saw [SRVLOAD]" : std::string(kErrCert)) << c.name;
    // The endpoint may finish its side of the handshake after the client has given up.
    ASSERT_TRUE(testing::WaitUntil([&] { return endpoint->received().size() == 1; }, 5s)) << c.name;
    if (!c.accepted) {
      // A refused certificate leaves an empty record at the endpoint, so the client sent nothing.
      EXPECT_EQ(endpoint->received()[0], "") << c.name;
    }
  }
}

TEST_F(RelayRoadTest, FailuresOfTheEndpointBecomeReplies) {
  struct Case {
    TlsEndpoint::Mode mode;
    std::string command;
    std::string expected;
  };
  // kRefuseSecret answers a farm command with the invalid-key error but answers a secret check
  // with 0; kSilent yields an empty reply.
  for (const Case& c : std::vector<Case>{
           {TlsEndpoint::Mode::kRefuseSecret, "SRVLOAD", std::string(kErrInvalidSharedKey)},
           {TlsEndpoint::Mode::kRefuseSecret, "^s3cret", "0"},
           // The first 16 of the reply's 32 bytes, then the endpoint closes.
           {TlsEndpoint::Mode::kCutShort, "SRVLOAD", "farm saw [SRVLOA"},
           {TlsEndpoint::Mode::kSilent, "SRVLOAD", ""},
       }) {
    auto endpoint = Start(Endpoint(c.mode));
    // With the fixture's 100 ms read wait and 20 ms pause, ten failed reads take about 1.2 s, well
    // under the 5 s bound.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Client(*endpoint).SendFarmCommand("x", kFarmCommandPort, c.command), c.expected)
        << c.command;
    // Ten failed reads at most, each a read wait and a pause.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST_F(RelayRoadTest, NoEndpointIsAConnectFailure) {
  auto endpoint = Start(Endpoint());
  FarmCommandClient client = Client(*endpoint);
  // 70000 is past the largest TCP port, 65535.
  for (std::string port : {"0", "notaport", "70000"}) {
    client.SetRelay(std::string(kRelayName), port);
    EXPECT_EQ(client.SendFarmCommand("x", kFarmCommandPort, "SRVLOAD"), kErrConnecting) << port;
  }
  // A listener that speaks no TLS.
  auto plain = platform::TcpListener::Bind(UniqueTestAddress(), 0);
  ASSERT_TRUE(plain);
  resolver_.Add("plain.test", plain->address());
  // The plain listener's kernel backlog takes the TCP connection, but no TLS answer ever comes, so
  // only the 300 ms connect time-out ends the attempt.
  settings_.connect_timeout = 300ms;
  FarmCommandClient quick(
      resolver_, log_, [] { return std::string(); }, settings_);
  quick.SetRelay("plain.test", std::to_string(plain->port()));
  EXPECT_EQ(quick.SendFarmCommand("x", kFarmCommandPort, "SRVLOAD"), kErrConnecting);
  // unknown.test was never added to the fake resolver, so the name lookup fails.
  client.SetRelay("unknown.test", endpoint->port_text());
  EXPECT_EQ(client.SendFarmCommand("x", kFarmCommandPort, "SRVLOAD"), kErrConnecting);
}

// A relay that sends its ServerHello a byte a second: each read gets its byte well within the
// time-out, the handshake as a whole does not.
TEST_F(RelayRoadTest, TheConnectTimeOutBoundsADrippingHandshakeAsAWhole) {
  // A handshake record of 16 KiB that never comes whole.
  DrippingPeer drip(UniqueTestAddress(), 0, /*bytes=*/40, std::string("\x16\x03\x03\x40\x00", 5));
  ASSERT_TRUE(drip.ok());
  resolver_.Add("drip.test", drip.address());
  // At a byte a second the 40 bytes would take 40 s. The 2.5 s connect time-out must end the whole
  // handshake well before the 20 s bound.
  settings_.connect_timeout = 2500ms;
  FarmCommandClient client(
      resolver_, log_, [] { return std::string("s3cret"); }, settings_);
  client.SetRelay("drip.test", std::to_string(drip.port()));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.SendFarmCommand("x", kFarmCommandPort, "SRVLOAD"), kErrConnecting);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the relay held the handshake";
  // Exactly one connection is expected, so the client does not dial again after the time-out.
  EXPECT_EQ(drip.connections(), 1);
}

TEST_F(RelayRoadTest, TheEndpointTunnelsToItsTargetOrRefusesIt) {
  auto target = platform::TcpListener::Bind(UniqueTestAddress(), 0);
  ASSERT_TRUE(target);
  // The target accepts one connection and echoes what it reads after "echo:"; std::jthread joins
  // it when the test ends.
  std::jthread echo([&] {
    std::optional<platform::TcpStream> s = target->Accept(5s);
    if (!s) return;
    char buffer[64];
    platform::IoResult r = s->ReadSome(buffer, sizeof buffer, 5s);
    if (r.ok()) s->WriteAll("echo:" + std::string(buffer, r.bytes), 5s);
  });
  for (TlsEndpoint::Mode mode : {TlsEndpoint::Mode::kNormal, TlsEndpoint::Mode::kRefuseTarget}) {
    TlsEndpoint::Options o = Endpoint(mode);
    // Maps the name TS1 to the target listener's address and port.
    o.targets = {{"TS1", target->address() + ":" + std::to_string(target->port())}};
    auto endpoint = Start(o);
    settings_.relay_ca_file = endpoint->ca_file().string();
    settings_.relay_read_wait = 200ms;
    settings_.relay_failure_pause = 10ms;
    settings_.relay_failed_reads = 10;
    resolver_.Add(kRelayName, o.address);
    std::unique_ptr<RelayTlsConnection> conn;
    std::string why;
    // Opens the TLS connection directly, without FarmCommandClient, to speak the tunnel form.
    ASSERT_EQ(RelayTlsConnection::Open(std::string(kRelayName), endpoint->port(), settings_,
                                       resolver_, &conn, &why),
              RelayTlsConnection::OpenResult::kOk)
        << why;
    // The target line is name:port ended by a NUL. It is written as 9 bytes so that the NUL is
    // kept.
    ASSERT_TRUE(conn->WriteAll(std::string("TS1:3389\0", 9)));
    // Give the endpoint its line alone before the stream's first bytes.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(conn->WriteAll(std::string("rdp\n")));
    bool over = false;
    std::string got = conn->ReadReply(settings_, &over);
    EXPECT_EQ(got, mode == TlsEndpoint::Mode::kNormal ? "echo:rdp" : "");
  }
}

}  // namespace
}  // namespace kavu::client

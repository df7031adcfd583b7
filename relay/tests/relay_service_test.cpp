#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "relay/kavutransec.h"
#include "relay/relay_settings.h"
#include "relay/tests/tls_test_client.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_registry.h"
#include "tests/support/temp_machine.h"

namespace kavu::relay {
namespace {

using namespace std::chrono_literals;
using kavu::testing::WaitUntil;
using platform::Hive;
using platform::kLocalParamsKey;
using testing::ConnectTcp;
using testing::EchoServer;
using testing::ExchangeBothWays;
using testing::TlsTunnelClient;
using testing::WaitForClose;

class RelayServiceTest : public ::testing::Test {
 protected:
  const std::string ip_ = "127.0.0.11";

  // Port 0 lets the system pick the listening port, which tests learn through Port().
  void SetUp() override {
    Set(kBindIpValue, ip_);
    Set(kPortValue, "0");
    Set(kRdpIpValue, ip_);
    Set(kRdpPortValue, std::to_string(echo_.port()));
    Set(kKeyPoolValue, "2");
    // Creates the log file empty, so LogText starts from nothing even before the service writes.
    std::ofstream(log_path_).flush();
  }

  void Set(std::string_view name, const std::string& value) {
    platform::WriteRegString(reg_, Hive::kLocalMachine, kLocalParamsKey, name, value);
  }

  // The name function returning TS1 gives the certificate name used when no FQDN is set.
  void Start(TKAVUTRANSEC::Options options = {}) {
    service_ = std::make_unique<TKAVUTRANSEC>(
        reg_,
        [this](const std::string& text, bool is_error) {
          std::lock_guard lock(mutex_);
          events_.emplace_back(text, is_error);
        },
        RelayLog(log_path_, "> "), [] { return std::string("TS1"); }, options);
    ASSERT_TRUE(service_->ServiceStart());
  }

  // The daemon reports port 0 until it is listening, so this waits up to 5 s for a real one.
  uint16_t Port() {
    EXPECT_TRUE(WaitUntil([&] { return service_->daemon()->port() != 0; }, 5s));
    return service_->daemon()->port();
  }

  // A copy taken under the same lock the event callback holds.
  std::vector<std::pair<std::string, bool>> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::string LogText() {
    std::ifstream in(log_path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Matches a whole log line: LogHas("Enter comms loop") looks for "> Enter comms loop\r\n".
  bool LogHas(const std::string& line) {
    return LogText().find("> " + line + "\r\n") != std::string::npos;
  }

  // One byte there and back through a new client.
  void ExpectRelaysAByte() {
    TlsTunnelClient client;
    ASSERT_TRUE(client.Connect(ip_, Port())) << client.error();
    int fd = client.StartTunnel();
    EXPECT_EQ(ExchangeBothWays(fd, fd, "x", 1, 5s), "x");
  }

  // dir_ comes before log_path_, which is built from it.
  kavu::testing::TempDir dir_;
  std::filesystem::path log_path_ = dir_.path() / "kavussldebug.txt";
  kavu::testing::FakeRegistry reg_;
  EchoServer echo_{ip_};
  std::mutex mutex_;
  std::vector<std::pair<std::string, bool>> events_;
  // Declared last, so the service is destroyed before the echo server, registry and directory it
  // uses.
  std::unique_ptr<TKAVUTRANSEC> service_;
};

// RelayEnable chooses which start events are reported, but each case relays the same way.
TEST_F(RelayServiceTest, StartEventsFollowSslRelayEnableAndRelayingIsTheSame) {
  struct Case {
    const char* enable;  // nullptr: absent
    std::vector<std::string> events;
  } cases[] = {
      {"1",
       {"Kavu RDP SSL/TLS service startup", "SSL Relay mode enabled", "Start relay main thread"}},
      {"0",
       {"Kavu RDP SSL/TLS service startup", "Relay mode not enabled", "Start SSL/TLS main thread"}},
      {nullptr,
       {"Kavu RDP SSL/TLS service startup", "Relay mode not enabled", "Start SSL/TLS main thread"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enable ? c.enable : "absent");
    // Removing the value first makes the absent case real and clears the previous case's value.
    reg_.DeleteValue(Hive::kLocalMachine, kLocalParamsKey, kRelayEnableValue);
    if (c.enable) Set(kRelayEnableValue, c.enable);
    // The previous case's service was destroyed at the end of its iteration, so nothing else
    // writes events here.
    events_.clear();
    Start();
    std::vector<std::pair<std::string, bool>> expected;
    for (const std::string& e : c.events) expected.emplace_back(e, false);
    EXPECT_EQ(Events(), expected);
    ExpectRelaysAByte();
    service_.reset();
  }
}

TEST_F(RelayServiceTest, RelaysAMegabyteEachWayAtOnceAndSingleBytes) {
  Start();
  TlsTunnelClient client;
  ASSERT_TRUE(client.Connect(ip_, Port())) << client.error();
  int fd = client.StartTunnel();
  // A mebibyte of random bytes from seed 7, sent while the reply is read back.
  const std::string data = testing::RandomBytes(1 << 20, 7);
  std::string back = ExchangeBothWays(fd, fd, data, data.size());
  ASSERT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "the relayed bytes differ";

  for (int i = 0; i < 100; ++i) {
    // Multiplying by 37 spreads the hundred bytes over many values; the cast to char wraps values
    // above 255.
    std::string one(1, static_cast<char>(i * 37));
    ASSERT_EQ(ExchangeBothWays(fd, fd, one, 1, 5s), one) << "byte " << i;
  }
  // One RDP connection carried everything, so the tunnel was never reopened.
  EXPECT_EQ(echo_.accepted(), 1);
  EXPECT_TRUE(LogHas("LoopbackIP    = 127.0.0.11"));
  EXPECT_TRUE(LogHas("LoopbackPort  = " + std::to_string(echo_.port())));
  EXPECT_TRUE(LogHas("Connection to LoopbackIP:LoopbackPort ok"));
  EXPECT_TRUE(LogHas("Enter comms loop"));
  client.CloseTunnel();
  // Closing the tunnel ends the copy loop, and the connection count then drops back to zero.
  EXPECT_TRUE(WaitUntil([&] { return LogHas("Exit comms loop"); }, 5s));
  EXPECT_TRUE(WaitUntil([&] { return service_->daemon()->connections() == 0; }, 5s));
}

TEST_F(RelayServiceTest, EachConnectionGetsANewCertificateForMyFqdnOrTheMachine) {
  Start();
  TlsTunnelClient first, second, third;
  ASSERT_TRUE(first.Connect(ip_, Port())) << first.error();
  EXPECT_EQ(first.peer_common_name(), "TS1");
  EXPECT_EQ(first.version(), "TLSv1.3");
  ASSERT_TRUE(second.Connect(ip_, Port())) << second.error();
  Set(kFqdnValue, "ts1.farm.example");  // read for every connection
  ASSERT_TRUE(third.Connect(ip_, Port())) << third.error();
  EXPECT_EQ(third.peer_common_name(), "ts1.farm.example");

  std::vector<X509*> certs = {first.peer_certificate(), second.peer_certificate(),
                              third.peer_certificate()};
  for (size_t i = 0; i < certs.size(); ++i) {
    ASSERT_NE(certs[i], nullptr);
    // Each certificate has serial 0, a 2048-bit key, and a signature that verifies with its own
    // public key.
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(certs[i])), 0);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(certs[i])), 2048);
    EXPECT_EQ(X509_verify(certs[i], X509_get0_pubkey(certs[i])), 1);
    // Every pair of certificates is compared, so no two connections share a key.
    for (size_t j = 0; j < i; ++j) {
      EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(certs[i]), X509_get0_pubkey(certs[j])), 1)
          << "connections " << i << " and " << j << " share a key";
    }
  }
}

TEST_F(RelayServiceTest, OldProtocolsAndAnonymousSuitesAreRefused) {
  struct Case {
    const char* name;
    TlsTunnelClient::Options options;
    bool connects;
    std::string server_reason;  // the relay's own refusal, not the client giving up
  } cases[] = {
      {"TLS 1.1",
       {TLS1_VERSION, TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0"},
       false,
       "unsupported protocol"},
      {"anonymous",
       {TLS1_2_VERSION, TLS1_2_VERSION, "aNULL:@SECLEVEL=0"},
       false,
       "no shared cipher"},
      {"TLS 1.2", {TLS1_2_VERSION, TLS1_2_VERSION, ""}, true, ""},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Truncated per case so a reason logged by an earlier case cannot match.
    std::ofstream(log_path_, std::ios::trunc).flush();
    TlsTunnelClient client;
    EXPECT_EQ(client.Connect(ip_, Port(), c.options), c.connects) << client.error();
    if (c.connects) {
      EXPECT_EQ(client.version(), "TLSv1.2");
      EXPECT_TRUE(WaitUntil([&] { return LogHas("Connection to LoopbackIP:LoopbackPort ok"); }));
    } else {
      EXPECT_TRUE(WaitUntil([&] {
        return LogText().find("> SSL/TLS handshake failed with error - ") != std::string::npos;
      }));
      // No LoopbackIP line shows the relay never read the RDP target after a failed handshake.
      EXPECT_EQ(LogText().find("LoopbackIP"), std::string::npos) << LogText();
      EXPECT_NE(LogText().find(c.server_reason), std::string::npos) << LogText();
    }
  }
  // Only the TLS 1.2 case reaches the echo server; the short sleep gives a late second connection
  // time to show.
  EXPECT_TRUE(WaitUntil([&] { return echo_.accepted() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(echo_.accepted(), 1);
}

TEST_F(RelayServiceTest, CertificateThatCannotBeMadeClosesTheConnection) {
  const std::string too_long(65, 'h');  // beyond the 64 characters of a common name
  Set(kFqdnValue, too_long);
  Start();
  TlsTunnelClient client;
  EXPECT_FALSE(client.Connect(ip_, Port()));
  EXPECT_TRUE(WaitUntil([&] {
    return LogText().find("> Certificate for " + too_long + " could not be made - ") !=
           std::string::npos;
  })) << LogText();
  // A failed certificate ends the connection before the RDP target is read or connected.
  EXPECT_EQ(LogText().find("LoopbackIP"), std::string::npos);
  EXPECT_EQ(echo_.accepted(), 0);

  Set(kFqdnValue, "ts1.farm.example");  // the next connection is served again
  ExpectRelaysAByte();
}

TEST_F(RelayServiceTest, InvalidTargetClosesAfterTheHandshakeWithoutAnRdpConnection) {
  struct Case {
    std::string_view value;
    std::string ip_line;
    std::string port_line;
  } cases[] = {
      {kRdpIpValue, "LoopbackIP    = &INVALID&", "LoopbackPort  = "},
      {kRdpPortValue, "LoopbackIP    = 127.0.0.11", "LoopbackPort  = &INVALID&"},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip_line + " " + c.port_line);
    // Rewrites the good settings, so each case breaks only one value.
    SetUp();
    std::ofstream(log_path_, std::ios::trunc).flush();
    Set(c.value, "&INVALID&");
    TlsTunnelClient client;
    ASSERT_TRUE(client.Connect(ip_, Port())) << client.error();
    int fd = client.StartTunnel();
    // The handshake succeeds, then the relay closes the tunnel instead of connecting.
    EXPECT_TRUE(WaitForClose(fd, 5s));
    // The IP line must match whole, but the port line is matched as a prefix: with a bad IP it is
    // logged with an empty value.
    EXPECT_TRUE(LogHas(c.ip_line)) << LogText();
    EXPECT_NE(LogText().find(c.port_line), std::string::npos) << LogText();
    // No comms loop starts without a valid target.
    EXPECT_EQ(LogText().find("Enter comms loop"), std::string::npos);
  }
  EXPECT_EQ(echo_.accepted(), 0);
}

TEST_F(RelayServiceTest, SilentClientDoesNotHoldUpTheNext) {
  Start();  // the 30 s handshake time-out
  int silent = ConnectTcp(ip_, Port());
  ASSERT_GE(silent, 0);
  auto begin = std::chrono::steady_clock::now();
  ExpectRelaysAByte();
  // Well inside the silent client's 30 s, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 15s);
  char c;
  // recv with MSG_DONTWAIT returns -1 while the socket is open and nothing came; 0 would mean the
  // relay closed it.
  EXPECT_EQ(recv(silent, &c, 1, MSG_DONTWAIT), -1) << "the silent client is still connected";
  close(silent);
}

TEST_F(RelayServiceTest, SilentClientIsDroppedAtTheHandshakeTimeOut) {
  TKAVUTRANSEC::Options options;
  options.handshake_timeout = 300ms;
  Start(options);
  int silent = ConnectTcp(ip_, Port());
  ASSERT_GE(silent, 0);
  // Ten seconds leaves ample room over the 300 ms time-out.
  EXPECT_TRUE(WaitForClose(silent, 10s));
  close(silent);
  EXPECT_TRUE(WaitUntil(
      [&] { return LogHas("SSL/TLS handshake failed with error - handshake timed out"); }));
  EXPECT_EQ(echo_.accepted(), 0);
}

TEST_F(RelayServiceTest, AtTheHandshakeCapTheOldestSilentClientMakesRoom) {
  Set(kMaxHandshakesValue, "2");
  Start();  // the 10 s wait for a ClientHello
  // From addresses of their own, so that no address is beyond its share.
  int older = ConnectTcp(ip_, Port(), "127.0.0.12");
  // Waiting for the gate to count each one fixes which of the two came first.
  ASSERT_TRUE(WaitUntil([&] { return service_->daemon()->gate().admitted() == 1; }));
  int newer = ConnectTcp(ip_, Port(), "127.0.0.13");
  ASSERT_TRUE(WaitUntil([&] { return service_->daemon()->gate().admitted() == 2; }));
  auto begin = std::chrono::steady_clock::now();
  // This third connection finds the cap full of silent clients, so the gate cancels the one that
  // waited longest.
  ExpectRelaysAByte();
  // Far under the 10 s wait, so the room came from dropping a client, not from a time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s) << "the client waited for a time-out";
  EXPECT_TRUE(WaitForClose(older, 5s)) << "the silent client that came first is dropped";
  char c;
  EXPECT_EQ(recv(newer, &c, 1, MSG_DONTWAIT), -1) << "the later one is still connected";
  close(older);
  close(newer);
}

TEST_F(RelayServiceTest, HandshakeCapHoldsFurtherClientsWhileEveryHandshakeIsUnderWay) {
  Set(kMaxHandshakesValue, "1");
  Start();  // the 30 s handshake time-out, so load cannot end one early
  // A whole ClientHello, then nothing: the handshake is under way and cannot be dropped.
  int stalled = ConnectTcp(ip_, Port(), "127.0.0.12");
  ASSERT_GE(stalled, 0);
  const std::string hello = testing::ClientHelloBytes();
  ASSERT_EQ(send(stalled, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
  ASSERT_TRUE(WaitUntil([&] {
    char c;
    return recv(stalled, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;  // the server's answer
  })) << "no ServerHello";
  // After 300 ms the tunnel client must still be held, so only one connection is counted; closing
  // the stalled socket then lets it in.
  std::thread leaver([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(service_->daemon()->connections(), 1u) << "the second handshake ran beside the first";
    close(stalled);
  });
  auto begin = std::chrono::steady_clock::now();
  ExpectRelaysAByte();
  // Taking at least 300 ms shows the tunnel client waited for the stalled handshake to go.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms)
      << "the second handshake ran beside the first";
  leaver.join();
}

// The users behind one address whose handshakes are under way leave its share to the next
// one: only connections still waiting for their ClientHello count against it.
TEST_F(RelayServiceTest, HandshakesUnderWayFromOneAddressLeaveRoomForItsNextUser) {
  Set(kHandshakesPerIpValue, "2");
  Start();  // the 30 s handshake time-out, so load cannot end one early
  const std::string from = "127.0.0.12";
  const std::string hello = testing::ClientHelloBytes();
  std::vector<int> under_way;
  // Three handshakes from one address, past its share of two, all get an answer because none of
  // them is still waiting.
  for (int i = 0; i < 3; ++i) {
    int fd = ConnectTcp(ip_, Port(), from);
    ASSERT_GE(fd, 0);
    under_way.push_back(fd);
    ASSERT_EQ(send(fd, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
    EXPECT_TRUE(WaitUntil([&] {
      char c;
      return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;  // the server's answer
    })) << "no ServerHello for handshake "
        << i;
  }
  TlsTunnelClient::Options options;
  options.local_ip = from;
  TlsTunnelClient client;
  EXPECT_TRUE(client.Connect(ip_, Port(), options)) << client.error();
  // Closes the stalled sockets before leaving, so they are not left to the 30 s time-out.
  if (!client.error().empty()) {
    for (int fd : under_way) close(fd);
    return;
  }
  int fd = client.StartTunnel();
  EXPECT_EQ(ExchangeBothWays(fd, fd, "x", 1, 5s), "x");
  // Silent ones still fill the share.
  int silent1 = ConnectTcp(ip_, Port(), from);
  int silent2 = ConnectTcp(ip_, Port(), from);
  // Both silent connections must be counted as waiting before the third arrives.
  ASSERT_TRUE(WaitUntil([&] { return service_->daemon()->gate().waiting_from(from) == 2; }));
  int over = ConnectTcp(ip_, Port(), from);
  // The third silent connection from the address is over its share and is closed.
  EXPECT_TRUE(WaitForClose(over, 5s)) << "a third silent one from the address";
  for (int s : {silent1, silent2, over}) close(s);
  for (int u : under_way) close(u);
}

TEST_F(RelayServiceTest, RefusedRdpConnectionIsLoggedAndEndsOnClientData) {
  // A free port has no listener, so the RDP connection is refused.
  Set(kRdpPortValue, std::to_string(testing::FreePort(ip_)));
  Start();
  TlsTunnelClient client;
  ASSERT_TRUE(client.Connect(ip_, Port())) << client.error();
  // The handshake still succeeds and the comms loop starts although the RDP side failed.
  EXPECT_TRUE(WaitUntil([&] { return LogHas("Enter comms loop"); }));
  EXPECT_TRUE(
      LogHas("Connection to LoopbackIP:LoopbackPort failed with error - Connection refused"));
  int fd = client.StartTunnel();
  // The first client data ends the loop and closes the tunnel.
  ASSERT_EQ(write(fd, "x", 1), 1);
  EXPECT_TRUE(WaitForClose(fd, 5s));
  EXPECT_TRUE(WaitUntil([&] { return LogHas("Exit comms loop"); }));
}

TEST_F(RelayServiceTest, IdleConnectionStaysOpen) {
  TKAVUTRANSEC::Options options;
  options.pump_timeout = 20ms;
  Start(options);
  TlsTunnelClient client;
  ASSERT_TRUE(client.Connect(ip_, Port())) << client.error();
  int fd = client.StartTunnel();
  ASSERT_EQ(ExchangeBothWays(fd, fd, "a", 1, 5s), "a");
  // About fifteen pump time-outs pass with no traffic; the connection must survive them all.
  std::this_thread::sleep_for(300ms);  // many pump time-outs
  EXPECT_EQ(ExchangeBothWays(fd, fd, "b", 1, 5s), "b");
}

TEST_F(RelayServiceTest, PortThatCannotBeBoundIsReportedAndRetried) {
  // A socket already listening on the chosen port makes the service's bind fail.
  int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(testing::FreePort(ip_));
  inet_pton(AF_INET, ip_.c_str(), &a.sin_addr);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  Set(kPortValue, port);
  TKAVUTRANSEC::Options options;
  // Retries every 50 ms, so three failures show up in the log quickly.
  options.bind_retry = 50ms;
  Start(options);

  const std::string failure = "Cannot listen on " + ip_ + ":" + port + " - Address already in use";
  auto count_in_log = [&] {
    std::string log = LogText();
    size_t n = 0;
    // Counts every occurrence, searching again one byte past each match.
    for (size_t at = log.find(failure); at != std::string::npos; at = log.find(failure, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return count_in_log() >= 3; }, 5s)) << LogText();
  std::vector<std::pair<std::string, bool>> errors;
  for (const auto& e : Events()) {
    if (e.second) errors.push_back(e);
  }
  // The log repeats the failure, but only one error event is reported.
  ASSERT_EQ(errors.size(), 1u) << "one event for a failure that repeats";
  // rfind at position 0 returns 0 only when the event text starts with the failure message.
  EXPECT_EQ(errors[0].first.rfind(failure, 0), 0u) << errors[0].first;
  // The port stays 0 while binding fails.
  EXPECT_EQ(service_->daemon()->port(), 0);

  close(blocker);
  // Once the blocker is closed, a retry binds the configured port and the service relays again.
  EXPECT_TRUE(WaitUntil([&] { return service_->daemon()->port() == ntohs(a.sin_port); }, 5s));
  EXPECT_EQ(Events().back(), std::make_pair("Listening on " + ip_ + ":" + port, false));
  ExpectRelaysAByte();
}

TEST_F(RelayServiceTest, StopEndsOpenConnections) {
  // No key made ahead: stopping would wait for one being made, which a loaded machine can
  // take seconds over, and it is the open connection that must not hold the stop up.
  Set(kKeyPoolValue, "0");
  Start();
  TlsTunnelClient client;
  ASSERT_TRUE(client.Connect(ip_, Port())) << client.error();
  int fd = client.StartTunnel();
  ASSERT_EQ(ExchangeBothWays(fd, fd, "a", 1, 5s), "a");
  auto begin = std::chrono::steady_clock::now();
  service_->ServiceStop();
  // Stopping must not wait for the open connection to end on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  // The stop also closes the client's tunnel.
  EXPECT_TRUE(WaitForClose(fd, 5s));
}

}  // namespace
}  // namespace kavu::relay

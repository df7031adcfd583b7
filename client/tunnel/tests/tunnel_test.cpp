// The client's local TLS tunnel against the relay endpoint fixture and a real Wendra, and the
// control through it.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "client/tests/test_addresses.h"
#include "client/tunnel/http_proxy.h"
#include "client/tunnel/relay_tunnel.h"
#include "client/tunnel/socket_owner.h"
#include "client/tunnel/tcp_rdp_daemon.h"
#include "platform/accounts/account_store.h"
#include "platform/rdp/disconnect_reason.h"
#include "platform/rdp/rdp_control.h"
#include "platform/rdp/tests/pump_until.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/services/service_manager.h"
#include "relay/relay_settings.h"
#include "relay/tests/tls_test_client.h"
#include "shared/db_file_container.h"
#include "tests/support/as_other_user.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_registry.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/machine_reaper.h"
#include "tests/support/offscreen_app.h"
#include "tests/support/temp_machine.h"
#include "tests/support/tls_endpoint.h"

namespace kavu::client {
namespace {

using namespace std::chrono_literals;
using relay::testing::ConnectTcp;
using relay::testing::EchoServer;
using relay::testing::ExchangeBothWays;
using relay::testing::RandomBytes;
using relay::testing::WaitForClose;
using testing::PumpUntil;

// Something listens on `address`:`port`, asked within a bounded wait.
bool ComesUp(const std::string& address, uint16_t port) {
  // Tries a TCP connect until one succeeds or 20 s pass, closing each probe socket at once.
  return testing::WaitUntil(
      [&] {
        int fd = ConnectTcp(address, port);
        if (fd >= 0) close(fd);
        return fd >= 0;
      },
      20s);
}

// Starts the tunnel's listener and waits (bounded) for its port.
::testing::AssertionResult Listening(TTCPRDPDaemon& daemon) {
  daemon.Start();
  // WaitForPort gives -1 until bound and 0 when the bind failed, so only a positive port counts as
  // listening.
  if (daemon.WaitForPort(10s) > 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the tunnel has no port";
}

// Connects as the control does: to the listener, which has been told to expect it.
int ConnectExpected(TTCPRDPDaemon& daemon) {
  // ExpectConnection must come before the connect, or the listener closes the connection as
  // unexpected.
  daemon.ExpectConnection();
  return ConnectTcp(daemon.address(), static_cast<uint16_t>(daemon.TunnelPort()));
}

// Declared ahead so the fixture can name StartTunnelledLogon's argument.
struct TunnelledLogon;

class TunnelTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, log and workstation address. The address becomes the address
  // rule for connecting, and the first test checks the listener is bound to it too.
  TunnelTest() : log_(dir_.path() / "tavik.txt", std::string(kTavikLogSeparator)) {
    std::ofstream(log_.file()).flush();  // logging on
    workstation_ = UniqueTestAddress();
    settings_.address_rule = platform::AddressRule(workstation_);
    settings_.resolver = &resolver_;
    settings_.target = "ts1";
    // With no launch relay and the registry ignored, the tunnel goes in direct mode.
    settings_.ignore_global_registry = true;
    settings_.connect_timeout = 5s;
    settings_.handshake_timeout = 10s;
    settings_.target_line_pause = 50ms;
  }

  // Starts a TLS relay endpoint with a self-signed certificate for relay.example that maps target
  // ts1 to the echo server. It records the endpoint's address and port as the launch's relay in
  // shared_, so a tunnel built on shared_ goes through it.
  std::unique_ptr<testing::TlsEndpoint> Endpoint(testing::TlsEndpoint::Mode mode,
                                                 uint16_t echo_port) {
    testing::TlsEndpoint::Options o;
    o.address = UniqueTestAddress();
    o.common_name = "relay.example";
    o.self_signed = true;
    o.mode = mode;
    o.targets = {{"ts1", echo_address_ + ":" + std::to_string(echo_port)}};
    auto endpoint = std::make_unique<testing::TlsEndpoint>(o);
    EXPECT_TRUE(endpoint->ok());
    shared_.SetRelay(o.address, endpoint->port_text());
    return endpoint;
  }

  void StartTunnelledLogon(TunnelledLogon* t);

  // dir_ is declared before log_ because log_'s constructor uses its path, and members are built
  // in declaration order.
  testing::TempDir dir_;
  RelayLog log_;
  std::string workstation_;
  std::string echo_address_ = UniqueTestAddress();
  testing::FakeResolver resolver_;
  TunnelSettings settings_;
  TunnelShared shared_;
};

TEST_F(TunnelTest, RelayModeSendsTheTargetLineThenCopiesBothWays) {
  EchoServer echo(echo_address_);
  auto endpoint = Endpoint(testing::TlsEndpoint::Mode::kNormal, echo.port());
  TTCPRDPDaemon daemon(settings_, shared_, log_);
  ASSERT_TRUE(Listening(daemon));
  EXPECT_EQ(daemon.address(), workstation_) << "the workstation's own 127.0.0.1";

  for (int round = 0; round < 2; ++round) {  // a reconnection gets a connection of its own
    int fd = ConnectExpected(daemon);
    ASSERT_GE(fd, 0);
    // 300000 random bytes, seeded per round, go through tunnel, endpoint and echo server and must
    // all come back unchanged.
    const std::string data = RandomBytes(300000, 7 + round);
    std::string back = ExchangeBothWays(fd, fd, data, data.size());
    EXPECT_TRUE(back == data) << back.size() << " bytes back";
    close(fd);
  }
  // One endpoint connection per round, each starting with the nine bytes of "ts1:3389" and its
  // NUL.
  ASSERT_TRUE(testing::WaitUntil([&] { return endpoint->received().size() == 2; }, 10s));
  for (const std::string& got : endpoint->received())
    EXPECT_EQ(got.substr(0, 9), std::string("ts1:3389\0", 9)) << "the target line comes first";
  EXPECT_EQ(daemon.accepted(), 2);
  EXPECT_EQ(shared_.certificate_name(), "relay.example");
  EXPECT_EQ(shared_.tls_verify_result(), 18) << "self-signed";
  EXPECT_FALSE(shared_.end_launch());
  // The daemon is stopped before the log is read, so that its loop's exit line has been written.
  daemon.Stop();
  std::string log = testing::ReadFileText(log_.file());
  for (const char* line :
       {" >  Use relay entries specified in TAVIK file", " >  Now send string ts1:3389",
        " >  SSLDoConnect OK", " >  TTCPRDPDaemon execute loop EXITS"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(TunnelTest, TheRelayComesFromTheLaunchOrTheRegistryOrNowhere) {
  EchoServer echo(echo_address_);
  auto endpoint = Endpoint(testing::TlsEndpoint::Mode::kNormal, echo.port());
  // The endpoint's address and port go into the fake registry as the client's relay values,
  // together with a proxy user but no proxy host.
  const auto [relay_address, relay_port] = shared_.Relay();
  testing::FakeRegistry registry;
  auto set = [&](std::string_view name, const std::string& value) {
    platform::WriteRegString(registry, platform::Hive::kLocalMachine, platform::kClientKey, name,
                             value);
  };
  set(kSslRelayAddressValue, relay_address);
  set(kSslPortValue, relay_port);
  set(kHttpUserValue, "bob");
  struct Case {
    const char* label;
    bool launch_relay;
    bool ignore_registry;
    bool through_endpoint;
    const char* log;
  };
  const Case cases[] = {
      {"the launch's relay", true, true, true, "Use relay entries specified in TAVIK file"},
      {"a launch file without one: no relay", false, true, false,
       "Processing TAVIK file, ignoreGlblReg flagged as true"},
      {"no launch file: the registry's", false, false, true, "Use local entries from registry"},
  };
  testing::TempMachine workstation;
  for (const Case& c : cases) {
    TunnelSettings settings = settings_;
    ReadTunnelRegistry(registry, workstation.machine(), &settings);
    EXPECT_EQ(settings.proxy.user, "bob");
    // A proxy user alone does not make a proxy: proxy.set() stays false.
    EXPECT_FALSE(settings.proxy.set());
    settings.ignore_global_registry = c.ignore_registry;
    // Without a relay the tunnel goes to the target's relay service, which is not there.
    settings.tls_port = relay::testing::FreePort(echo_address_);
    // Direct mode dials the echo address at a free port, where nothing listens, so the local
    // socket is closed after a refused connect.
    settings.target = echo_address_;
    TunnelShared shared;
    if (c.launch_relay) shared.SetRelay(relay_address, relay_port);
    // The log is emptied for each case so the search at the end finds only this case's line.
    std::ofstream(log_.file(), std::ios::trunc).flush();
    // Counts the endpoint's connections so far; a case through the endpoint expects exactly one
    // more.
    const size_t before = endpoint->received().size();
    TTCPRDPDaemon daemon(settings, shared, log_);
    ASSERT_TRUE(Listening(daemon));
    int fd = ConnectExpected(daemon);
    ASSERT_GE(fd, 0);
    if (c.through_endpoint) {
      EXPECT_TRUE(
          testing::WaitUntil([&] { return endpoint->received().size() == before + 1; }, 10s))
          << c.label;
      // In the registry case the registry's relay is written back into shared, so both relay cases
      // must match the endpoint's pair.
      EXPECT_EQ(shared.Relay(), std::make_pair(relay_address, relay_port)) << "written back";
    } else {
      // With no relay the direct dial fails and the tunnel closes the local socket without
      // touching the endpoint.
      EXPECT_TRUE(WaitForClose(fd, 10s)) << c.label;
      EXPECT_EQ(endpoint->received().size(), before) << c.label;
    }
    close(fd);
    daemon.Stop();
    EXPECT_NE(testing::ReadFileText(log_.file()).find(c.log), std::string::npos) << c.label;
  }
}

// The kernel's table as /proc/net/tcp shows it: a closed socket (time-wait or orphaned) has
// inode 0 and often uid 0, which says nothing of who made it.
TEST(SocketOwnerTest, OnlyALiveSocketHasAKnownOwner) {
  // Each case's local port is meant to pick one row, or none for the last case. An owner is
  // expected only where the row's inode is non-zero, whatever its uid column says, and a row cut
  // short before the inode gives none.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000"
      "        0 4242 1 0000000000000000 20 4 30 10 -1\n"
      "   1: 0100007F:C351 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0"
      "        0 4243 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:C352 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0"
      "        0 0 3 0000000000000000\n"
      "   3: 0100007F:C353 0100007F:1F90 05 00000000:00000000 00:00000000 00000000  1000"
      "        0 0 1 0000000000000000 20 4 30 10 -1\n"
      "   4: 0100007F:C354 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000\n";
  struct Case {
    const char* label;
    uint16_t port;
    std::optional<uid_t> owner;
  };
  for (const Case& c : std::vector<Case>{
           {"a live socket of a user", 50000, 1000},
           {"a live socket of root", 50001, 0},
           {"time-wait: uid 0, no inode", 50002, std::nullopt},
           {"orphaned: a uid, no inode", 50003, std::nullopt},
           {"a row cut short", 50004, std::nullopt},
           {"not in the table", 50005, std::nullopt},
       }) {
    std::istringstream in(table);
    // The same remote end is given in every case, so only the local port changes which row is
    // looked at.
    EXPECT_EQ(TcpSocketOwnerInTable(in, "127.0.0.1", c.port, "127.0.0.1", 8080), c.owner)
        << c.label;
  }
}

TEST_F(TunnelTest, TakesOnlyAnExpectedConnectionOfTheSameUser) {
  EchoServer echo(echo_address_);
  auto endpoint = Endpoint(testing::TlsEndpoint::Mode::kNormal, echo.port());
  TTCPRDPDaemon daemon(settings_, shared_, log_);
  ASSERT_TRUE(Listening(daemon));
  const uint16_t port = static_cast<uint16_t>(daemon.TunnelPort());

  // With nothing pending the kernel still completes the connect, but the tunnel closes it, counts
  // it as refused and starts no TLS handshake.
  int unexpected = ConnectTcp(daemon.address(), port);
  ASSERT_GE(unexpected, 0);
  EXPECT_TRUE(WaitForClose(unexpected, 5s)) << "no connect was pending";
  close(unexpected);
  EXPECT_EQ(daemon.refused(), 1);
  EXPECT_EQ(endpoint->handshakes(), 0) << "nothing went out for it";

  // Another user's socket is refused although a connect is pending.
  if (geteuid() == 0) {
    // A connect is pending here, so only the owner check can refuse the child's connection.
    daemon.ExpectConnection();
    // The child of a threaded process makes system calls only: the address is ready first.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, daemon.address().c_str(), &to.sin_addr);
    pid_t child = fork();
    if (child == 0) {
      // The child drops to the nobody uid. Exit codes 2 and 3 tell a failed setuid or connect
      // apart from the result of the wait.
      if (setuid(testing::kNobodyUid) != 0) _exit(2);
      int s = socket(AF_INET, SOCK_STREAM, 0);
      if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(3);
      pollfd p{s, POLLIN, 0};
      char b;
      // Exit 0 only when the tunnel closes the connection within 5 s, seen as a zero-byte recv; 1
      // when it stays open or data arrives.
      _exit(poll(&p, 1, 5000) == 1 && recv(s, &b, 1, 0) == 0 ? 0 : 1);
    }
    int status = -1;
    // The child is reaped without blocking and killed after 15 s, so a hung child cannot hang the
    // test.
    bool ended = testing::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 15s);
    if (!ended) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "nobody's connection stayed";
    // Two refusals now: the earlier unexpected connect and nobody's.
    EXPECT_EQ(daemon.refused(), 2);

    // Nor one that is closed at once: the kernel then lists it without an owner (uid 0, the
    // client's own). A few of them, so that some are gone before the tunnel looks.
    for (int i = 0; i < 5; ++i) {
      // Each round calls ExpectConnection again, since it admits only the next connection.
      daemon.ExpectConnection();
      pid_t quick = fork();
      if (quick == 0) {
        if (setuid(testing::kNobodyUid) != 0) _exit(2);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(3);
        close(s);
        _exit(0);
      }
      int quick_status = -1;
      bool quick_ended =
          testing::WaitUntil([&] { return waitpid(quick, &quick_status, WNOHANG) == quick; }, 15s);
      if (!quick_ended) {
        kill(quick, SIGKILL);
        waitpid(quick, &quick_status, 0);
      }
      EXPECT_TRUE(quick_ended && WIFEXITED(quick_status) && WEXITSTATUS(quick_status) == 0);
      // Each round waits until the tunnel has decided on this connect, so the total of accepted
      // and refused reaches 3 + i; e.g. 3 after round 0, 7 after round 4.
      EXPECT_TRUE(
          testing::WaitUntil([&] { return daemon.refused() + daemon.accepted() == 3 + i; }, 10s));
    }
    EXPECT_EQ(daemon.accepted(), 0) << "a closed connection of nobody was taken";
    // 7 is 1 unexpected + 1 of nobody + 5 quick connects, none of them accepted.
    EXPECT_EQ(daemon.refused(), 7);
  }

  // The owner of an accepted socket, as the kernel lists it.
  int probe = ConnectTcp(daemon.address(), port);
  ASSERT_GE(probe, 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // The probe's own local address and port find its row in the kernel's table, and the owner found
  // there must be this process's effective uid.
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  char ip[32];
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  EXPECT_EQ(TcpSocketOwner(ip, ntohs(a.sin_port), daemon.address(), port), geteuid());
  close(probe);
}

// A relay port past 65535 is no port: it is not dialled as its low 16 bits.
TEST_F(TunnelTest, ARelayPortOutsideThePortsIsNotDialled) {
  EchoServer echo(echo_address_);
  auto endpoint = Endpoint(testing::TlsEndpoint::Mode::kNormal, echo.port());
  const auto [relay_address, relay_port] = shared_.Relay();
  for (const std::string& port :
       {std::to_string(std::stoi(relay_port) + 65536), std::string("-") + relay_port}) {
    TunnelShared shared;
    shared.SetRelay(relay_address, port);
    TTCPRDPDaemon daemon(settings_, shared, log_);
    ASSERT_TRUE(Listening(daemon));
    int fd = ConnectExpected(daemon);
    EXPECT_TRUE(WaitForClose(fd, 10s));
    close(fd);
    ASSERT_TRUE(testing::WaitUntil([&] { return !shared.pending_error().empty(); }, 10s));
    // The relay failure line, CRLF, then the port text exactly as given.
    EXPECT_EQ(shared.pending_error(),
              "Failed to connect to " + relay_address + "\r\n" + port + " is not a port");
    // No handshake reached the endpoint, so neither port was turned into a dialable one.
    EXPECT_EQ(endpoint->handshakes(), 0) << port;
  }
}

TEST_F(TunnelTest, FailuresEndTheLaunchUnlessReconnecting) {
  // Direct mode to a port where nothing listens.
  shared_.SetRelay("", "");
  // A fresh address with a free port, so the direct connect is refused.
  settings_.target = UniqueTestAddress();
  settings_.tls_port = relay::testing::FreePort(settings_.target);
  // The same refusal is reported either way; only end_launch differs, and it is set only when not
  // reconnecting.
  for (bool reconnecting : {true, false}) {
    TunnelShared shared;
    shared.SetReconnecting(reconnecting);
    TTCPRDPDaemon daemon(settings_, shared, log_);
    ASSERT_TRUE(Listening(daemon));
    int fd = ConnectExpected(daemon);
    EXPECT_TRUE(WaitForClose(fd, 10s));
    close(fd);
    ASSERT_TRUE(testing::WaitUntil([&] { return !shared.pending_error().empty(); }, 10s));
    EXPECT_EQ(shared.pending_error(),
              "Connection to " + settings_.target + " failed with error\r\nConnection refused");
    EXPECT_EQ(shared.end_launch(), !reconnecting);
  }
}

TEST(HttpProxyTest, AsksForTheTunnelAndReadsABoundedAnswer) {
  struct Case {
    const char* label;
    HttpProxy proxy;
    std::string answer;
    bool ok;
    std::string request;
  };
  // The request without credentials: the CONNECT line with host:port and HTTP/1.0, then the blank
  // line.
  const std::string plain = "CONNECT ts1:13389 HTTP/1.0\r\n\r\n";
  // Failing answers cover a non-200 status, a non-HTTP reply, a 9000-character status line, 100
  // header lines and a reply cut off before its end. The passing ones put the first bytes of TLS
  // right after their blank line.
  const Case cases[] = {
      {"no user: no authorization",
       {"p", "8080", "", ""},
       "HTTP/1.0 200 Connection established\r\n\r\nTLS",
       true,
       plain},
      {"user and password",
       {"p", "8080", "bob", "pw"},
       "HTTP/1.1 200 OK\r\nVia: x\r\n\r\nTLS",
       true,
       "CONNECT ts1:13389 HTTP/1.0\r\nProxy-Authorization: Basic Ym9iOnB3\r\n\r\n"},
      {"407",
       {"p", "8080", "", ""},
       "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n",
       false,
       plain},
      {"not HTTP", {"p", "8080", "", ""}, "SSH-2.0-x\r\n\r\n", false, plain},
      {"overlong line",
       {"p", "8080", "", ""},
       "HTTP/1.0 200 " + std::string(9000, 'x') + "\r\n\r\n",
       false,
       plain},
      {"endless headers",
       {"p", "8080", "", ""},
       "HTTP/1.0 200 OK\r\n" +
           [] {
             std::string h;
             for (int i = 0; i < 100; ++i) h += "X: y\r\n";
             return h;
           }() +
           "\r\n",
       false,
       plain},
      {"closed early", {"p", "8080", "", ""}, "HTTP/1.0 200", false, plain},
  };
  TunnelSettings settings;
  settings.connect_timeout = 2s;
  for (const Case& c : cases) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The fake proxy reads one byte at a time so it takes no more than the request, and checks it
    // byte for byte before answering.
    std::thread proxy([&] {
      std::string got;
      char b;
      while (got.find("\r\n\r\n") == std::string::npos && read(pair[1], &b, 1) == 1) got += b;
      EXPECT_EQ(got, c.request) << c.label;
      [[maybe_unused]] ssize_t n = write(pair[1], c.answer.data(), c.answer.size());
      // Only the closed-early case shuts its write side, so the reader sees end of stream in the
      // middle of the answer rather than waiting out the timeout.
      if (c.label == std::string("closed early")) shutdown(pair[1], SHUT_WR);
    });
    std::string error;
    EXPECT_EQ(OpenProxyTunnel(pair[0], c.proxy, "ts1", 13389, settings, &error), c.ok)
        << c.label << ": " << error;
    proxy.join();
    // On success the three bytes after the blank line must still be unread on the socket: reading
    // past the header would lose the start of the TLS handshake.
    if (c.ok) {
      char rest[4] = {};
      EXPECT_EQ(recv(pair[0], rest, 3, MSG_DONTWAIT), 3) << c.label << ": read ahead";
      EXPECT_EQ(std::string(rest), "TLS") << c.label;
    }
    close(pair[0]);
    close(pair[1]);
  }
  // An IPv6 host is put in brackets in the CONNECT target.
  EXPECT_EQ(BuildConnectRequest({"p", "1", "", ""}, "::1", 443),
            "CONNECT [::1]:443 HTTP/1.0\r\n\r\n");
}

// An HTTP proxy that opens the tunnel each CONNECT asks for and copies bytes both ways.
class ConnectProxy {
 public:
  // Binds to port 0 so the kernel picks a free port, then serves one client on its own thread.
  explicit ConnectProxy(const std::string& address)
      : listener_(platform::TcpListener::Bind(address, 0)) {
    thread_ = std::thread([this] { Serve(); });
  }
  // Setting stop_ ends the accept loop and the copy loop within one 100 ms wait, so the join
  // returns.
  ~ConnectProxy() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return listener_->port(); }
  std::string request() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
  }

 private:
  // Serves a single client. It accepts with 100 ms waits until stopped, reads the request to its
  // blank line and dials the CONNECT target. It then answers 200 and copies bytes both ways until
  // either side ends or it is stopped.
  void Serve() {
    std::optional<platform::TcpStream> client;
    while (!stop_ && !(client = listener_->Accept(100ms))) {
    }
    if (!client) return;
    std::string request;
    char b;
    while (request.find("\r\n\r\n") == std::string::npos && read(client->fd(), &b, 1) == 1)
      request += b;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      request_ = request;
    }
    std::string target = request.substr(8, request.find(' ', 8) - 8);
    size_t colon = target.rfind(':');
    int out = ConnectTcp(target.substr(0, colon), std::stoi(target.substr(colon + 1)));
    // When the target cannot be reached the client gets no answer at all.
    if (out < 0) return;
    client->WriteAll("HTTP/1.0 200 Connection established\r\n\r\n", 2s);
    char buffer[16384];
    while (!stop_) {
      pollfd p[2] = {{client->fd(), POLLIN, 0}, {out, POLLIN, 0}};
      if (poll(p, 2, 100) <= 0) continue;
      bool ended = false;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = read(p[i].fd, buffer, sizeof buffer);
        // A read of 0 or less, or a short send, ends the copying in both directions; MSG_NOSIGNAL
        // keeps a closed peer from raising SIGPIPE.
        if (n <= 0 || send(p[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
          ended = true;
      }
      if (ended) break;
    }
    close(out);
  }

  std::optional<platform::TcpListener> listener_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string request_;
  std::thread thread_;
};

TEST_F(TunnelTest, ThroughAnHttpProxyTheTlsConnectionRunsInsideItsTunnel) {
  EchoServer echo(echo_address_);
  auto endpoint = Endpoint(testing::TlsEndpoint::Mode::kNormal, echo.port());
  const auto [relay_address, relay_port] = shared_.Relay();
  const std::string proxy_address = UniqueTestAddress();
  ConnectProxy proxy(proxy_address);
  // A user and password are set, so the CONNECT must carry a Basic Proxy-Authorization header.
  settings_.proxy = {proxy_address, std::to_string(proxy.port()), "bob", "pw"};
  TTCPRDPDaemon daemon(settings_, shared_, log_);
  ASSERT_TRUE(Listening(daemon));
  int fd = ConnectExpected(daemon);
  ASSERT_GE(fd, 0);
  const std::string data = RandomBytes(100000, 5);
  std::string back = ExchangeBothWays(fd, fd, data, data.size());
  EXPECT_TRUE(back == data) << back.size() << " bytes back\n" << testing::ReadFileText(log_.file());
  close(fd);
  // The CONNECT names the relay's address and port; the proxy's own address is only dialled.
  EXPECT_EQ(proxy.request(), "CONNECT " + relay_address + ":" + relay_port +
                                 " HTTP/1.0\r\nProxy-Authorization: Basic Ym9iOnB3\r\n\r\n");
  ASSERT_EQ(endpoint->received().size(), 1u);
  EXPECT_EQ(endpoint->received()[0].substr(0, 9), std::string("ts1:3389\0", 9));
  EXPECT_EQ(shared_.certificate_name(), "relay.example") << "the relay's, not the proxy's";
  daemon.Stop();
}

TEST_F(TunnelTest, AProxyPasswordNeverReachesTheLog) {
  // A proxy that refuses everyone who asks.
  const std::string proxy_address = UniqueTestAddress();
  // Binds to port 0. The thread accepts once, reads the request line and answers 407 whatever it
  // was sent.
  auto listener = platform::TcpListener::Bind(proxy_address, 0);
  ASSERT_TRUE(listener);
  std::thread proxy([&] {
    std::optional<platform::TcpStream> s = listener->Accept(10s);
    if (!s) return;
    std::string request;
    s->ReadUntil(request, "\n", 4096, 5s);
    s->WriteAll("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", 5s);
  });
  settings_.proxy = {proxy_address, std::to_string(listener->port()), "bob", "hunter2"};
  // The endpoint is never reached here; port 1 only fills in its target.
  auto endpoint = Endpoint(testing::TlsEndpoint::Mode::kNormal, 1);
  TTCPRDPDaemon daemon(settings_, shared_, log_);
  ASSERT_TRUE(Listening(daemon));
  int fd = ConnectExpected(daemon);
  EXPECT_TRUE(WaitForClose(fd, 10s));
  close(fd);
  proxy.join();
  // The proxy's 407 comes back as a connect failure, which ends the launch.
  ASSERT_TRUE(testing::WaitUntil([&] { return shared_.end_launch(); }, 10s));
  EXPECT_NE(shared_.pending_error().find("407"), std::string::npos) << shared_.pending_error();
  daemon.Stop();
  std::string log = testing::ReadFileText(log_.file());
  EXPECT_NE(log.find("Connect failed with error"), std::string::npos) << log;
  // The log must hold the failure, but neither the password, nor the second string checked below,
  // nor any Authorization header text.
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_EQ(log.find("Ym9iOmh1bnRlcjI="), std::string::npos);
  EXPECT_EQ(log.find("Authorization"), std::string::npos);
}

// Wendra as the service of an emulated server at `address` whose RDP port is `rdp_port` (on
// the same address; 0 keeps the default, 3389); stopped by pid when
// the object goes.
class Wendra {
 public:
  // Makes an emulated machine named TS1 at `address` and picks a free TLS port for the service. It
  // writes that port, the RDP port when non-zero and a key pool value into the machine's local
  // registry, then creates its store container.
  Wendra(const testing::TempDir& dir, const std::string& address, uint16_t rdp_port) {
    platform::MachineConfig config;
    config.name = "TS1";
    config.address = address;
    machine_ = std::make_unique<platform::Machine>(testing::MachineIn(dir, config));
    env_ = {machine_->RootEnvironmentEntry()};
    tls_port_ = relay::testing::FreePort(config.address);
    platform::SqliteRegistry registry(*machine_);
    auto set = [&](std::string_view name, const std::string& value) {
      platform::WriteRegString(registry, platform::Hive::kLocalMachine, platform::kLocalParamsKey,
                               name, value);
    };
    set(relay::kPortValue, std::to_string(tls_port_));
    if (rdp_port != 0) set(relay::kRdpPortValue, std::to_string(rdp_port));
    set(relay::kKeyPoolValue, "2");
    EXPECT_EQ(CreateContainer(machine_->StorePath().string()), StoreStatus::kOk);
  }
  // Only a started service is stopped; if it is still not stopped after the stop command, its pid
  // is killed.
  ~Wendra() {
    if (!started_) return;
    Sc({"stop", "KAVUTRANSEC", "--wait"});
    platform::ServiceStatus status;
    if (platform::ServiceManager(*machine_).Query("KAVUTRANSEC", &status) ==
            platform::ScResult::kOk &&
        status.pid > 0 && status.state != platform::kServiceStopped)
      kill(status.pid, SIGKILL);
  }
  ::testing::AssertionResult Start() {
    using testing::ProgramPath;
    // started_ is set once installed, before the start, so the destructor still stops a service
    // whose start failed.
    if (testing::RunProgram({ProgramPath("wendra").string(), "/INSTALL"}, env_).exit_code != 0)
      return ::testing::AssertionFailure() << "cannot install wendra";
    started_ = true;
    if (Sc({"start", "KAVUTRANSEC", "--wait"}) != 0)
      return ::testing::AssertionFailure() << "cannot start wendra";
    if (!ComesUp(machine_->address(), tls_port_))
      return ::testing::AssertionFailure() << "wendra does not listen";
    return ::testing::AssertionSuccess();
  }
  const platform::Machine& machine() const { return *machine_; }
  uint16_t tls_port() const { return tls_port_; }

 private:
  // Runs kavu-sc with the machine's environment and gives back its exit code.
  int Sc(std::vector<std::string> args) {
    args.insert(args.begin(), {testing::ProgramPath("kavu-sc").string()});
    return testing::RunProgram(args, env_).exit_code;
  }
  std::unique_ptr<platform::Machine> machine_;
  std::vector<std::string> env_;
  uint16_t tls_port_ = 0;
  bool started_ = false;
};

TEST_F(TunnelTest, DirectModeReachesTheServersRelayService) {
  const std::string server_address = UniqueTestAddress();
  EchoServer echo(server_address);  // in place of the server's RDP port
  testing::TempDir farm;
  // Wendra forwards to the echo server as the server's RDP port.
  Wendra wendra(farm, server_address, echo.port());
  ASSERT_TRUE(wendra.Start());
  // An empty relay selects direct mode.
  shared_.SetRelay("", "");
  // The fake resolver maps TS1 to the emulated machine's address.
  resolver_.Add("TS1", wendra.machine().address());
  settings_.target = "TS1";
  settings_.registry_tls_port = std::to_string(wendra.tls_port());  // no port in the launch
  TTCPRDPDaemon daemon(settings_, shared_, log_);
  ASSERT_TRUE(Listening(daemon));
  int fd = ConnectExpected(daemon);
  ASSERT_GE(fd, 0);
  const std::string data = RandomBytes(200000, 3);
  std::string back = ExchangeBothWays(fd, fd, data, data.size());
  EXPECT_TRUE(back == data) << back.size() << " bytes back\n" << testing::ReadFileText(log_.file());
  close(fd);
  // In direct mode the certificate is the server's, named TS1.
  EXPECT_EQ(shared_.certificate_name(), "TS1");
  EXPECT_NE(shared_.tls_verify_result(), -1);
  EXPECT_FALSE(shared_.end_launch()) << shared_.pending_error();
  EXPECT_NE(testing::ReadFileText(log_.file())
                .find("Connect to TS1:" + std::to_string(wendra.tls_port())),
            std::string::npos);
}

TEST_F(TunnelTest, TheControlSeesARefusedTargetAsReason3334) {
  testing::OffscreenApp();
  // In kRefuseTarget mode the endpoint turns down ts1 after reading its line. The control must
  // report kRelayRefusedTarget while the tunnel itself does not fail.
  auto endpoint = Endpoint(testing::TlsEndpoint::Mode::kRefuseTarget, 1);
  TTCPRDPDaemon daemon(settings_, shared_, log_);
  platform::IRdpControl control;
  control.settings().server = "ts1";
  control.settings().certificate_store = dir_.path() / "certs";
  std::vector<int> reasons;
  control.on_disconnected = [&](int reason) { reasons.push_back(reason); };
  // StartRelayTunnel points the control at the tunnel's address and port but keeps ts1 as the
  // certificate name.
  ASSERT_TRUE(StartRelayTunnel(daemon, shared_, &control.settings()));
  EXPECT_EQ(control.settings().server, workstation_);
  EXPECT_EQ(control.settings().rdp_port, daemon.TunnelPort());
  EXPECT_EQ(control.settings().certificate_name, "ts1");
  // The expectation is set before Connect, which opens the tunnel connection.
  daemon.ExpectConnection();
  ASSERT_TRUE(control.Connect());
  ASSERT_TRUE(PumpUntil([&] { return !reasons.empty(); }, 20s));
  EXPECT_EQ(reasons, std::vector<int>{platform::reason::kRelayRefusedTarget});
  ASSERT_TRUE(testing::WaitUntil([&] { return endpoint->received().size() == 1; }, 5s));
  // The endpoint received exactly the nine-byte target line and nothing more.
  EXPECT_EQ(endpoint->received()[0], std::string("ts1:3389\0", 9));
  EXPECT_FALSE(shared_.end_launch()) << "the tunnel itself did not fail";
}

// A terminal server with alice's account behind a real Wendra, the tunnel started for it, and
// a control set to log her on through the tunnel with an orange rectangle as its start program.
struct TunnelledLogon {
  testing::TempDir farm;
  std::unique_ptr<Wendra> wendra;
  std::unique_ptr<testing::MachineReaper> reaper;  // the sessions' displays and programs
  // The terminal server listening on port 3389 of the emulated machine.
  std::unique_ptr<testing::ChildProcess> termsrv;
  std::unique_ptr<TTCPRDPDaemon> daemon;
  std::unique_ptr<platform::IRdpControl> control;  // made once the application exists
  std::vector<int> reasons;

  // The start program's orange at 100,80 on the control's picture.
  bool Orange() const {
    // A null picture means nothing has been drawn yet.
    const QImage& p = control->picture();
    if (p.isNull()) return false;
    QRgb c = p.pixel(100, 80);
    // A range around the orange is accepted rather than one exact value.
    return qRed(c) > 230 && qGreen(c) > 100 && qGreen(c) < 156 && qBlue(c) < 30;
  }
};

// Brings things up in order: the machine and its reaper, alice's account, the terminal server on
// 3389, Wendra, then a direct-mode tunnel to TS1 and a control set to log alice on. An ASSERT here
// only returns from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
void TunnelTest::StartTunnelledLogon(TunnelledLogon* t) {
  testing::OffscreenApp();
  t->wendra = std::make_unique<Wendra>(t->farm, UniqueTestAddress(), 0);
  const platform::Machine& machine = t->wendra->machine();
  t->reaper = std::make_unique<testing::MachineReaper>(machine);
  ASSERT_TRUE(platform::AccountStore(machine, 1000).AddUser("alice", "secret"));
  t->termsrv = std::make_unique<testing::ChildProcess>(
      std::vector<std::string>{testing::ProgramPath("kavu-termsrv").string(), "--run"},
      std::vector<std::string>{machine.RootEnvironmentEntry()});
  ASSERT_TRUE(ComesUp(machine.address(), 3389));
  ASSERT_TRUE(t->wendra->Start());
  shared_.SetRelay("", "");
  resolver_.Add("TS1", machine.address());
  settings_.target = "TS1";
  // tls_port overrides the registry port, so the tunnel dials Wendra's port.
  settings_.tls_port = t->wendra->tls_port();
  t->daemon = std::make_unique<TTCPRDPDaemon>(settings_, shared_, log_);

  t->control = std::make_unique<platform::IRdpControl>();
  platform::RdpSettings& s = t->control->settings();
  s.server = "TS1";
  s.user_name = "alice";
  s.clear_text_password = "secret";
  s.start_program =
      testing::ProgramPath("kavu-test-color-window").string() + " 50 40 100 80 FF8000";
  s.desktop_width = 640;
  s.desktop_height = 480;
  s.certificate_store = dir_.path() / "certs";
  // The callback keeps t as a pointer, so t must outlive the control.
  t->control->on_disconnected = [t](int reason) { t->reasons.push_back(reason); };
  ASSERT_TRUE(StartRelayTunnel(*t->daemon, shared_, &s));
}

TEST_F(TunnelTest, TheControlReachesTheTerminalServerThroughTheTunnelAndWendra) {
  TunnelledLogon t;
  ASSERT_NO_FATAL_FAILURE(StartTunnelledLogon(&t));
  TTCPRDPDaemon& daemon = *t.daemon;
  platform::IRdpControl& control = *t.control;
  std::vector<int>& reasons = t.reasons;
  daemon.ExpectConnection();
  ASSERT_TRUE(control.Connect());
  ASSERT_TRUE(PumpUntil([&] { return t.Orange() || !reasons.empty(); }, 30s))
      << testing::ReadFileText(log_.file());
  // An empty reasons list means the orange appeared with no disconnect first.
  ASSERT_TRUE(reasons.empty()) << "reason " << reasons.front();
  // The terminal server's certificate is kept under the target's name, not 127.0.0.1's.
  EXPECT_EQ(testing::ReadFileText(dir_.path() / "certs" / "known_targets").rfind("ts1 ", 0), 0u);
  EXPECT_EQ(shared_.certificate_name(), "TS1");
  control.Disconnect();
  ASSERT_TRUE(PumpUntil([&] { return !reasons.empty(); }, 20s));
  // A disconnect asked for by the control itself is reported as kLocal.
  EXPECT_EQ(reasons, std::vector<int>{platform::reason::kLocal});
  daemon.Stop();
}

// A user of the workstation who loops on connects to the tunnel's port: every one of them is
// refused before it counts, and the launch's own connection still gets through.
TEST_F(TunnelTest, AnotherUserConnectingInALoopLeavesTheExpectedConnectionToTheOwner) {
  // Only root can switch the child to another uid.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as a second user";
  uid_t other = 0;
  // Takes the first uid from 61000 up to 64999 that is neither a user nor a group, and uses it as
  // both.
  for (uid_t uid = 61000; uid < 65000 && other == 0; ++uid) {
    if (getpwuid(uid) == nullptr && getgrgid(uid) == nullptr) other = uid;
  }
  ASSERT_NE(other, 0u) << "no unused uid";
  TunnelledLogon t;
  ASSERT_NO_FATAL_FAILURE(StartTunnelledLogon(&t));
  TTCPRDPDaemon& daemon = *t.daemon;
  platform::IRdpControl& control = *t.control;
  std::vector<int>& reasons = t.reasons;

  // The child of a threaded process makes system calls only: the address is ready first. It
  // connects, waits for the tunnel to close the connection, and again, for 90 s at most.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(daemon.TunnelPort()));
  inet_pton(AF_INET, daemon.address().c_str(), &to.sin_addr);
  pid_t child = fork();
  if (child == 0) {
    // Groups are dropped first, then the gid, then the uid, since after setresuid the other calls
    // would no longer be permitted.
    if (setgroups(0, nullptr) != 0 || setresgid(other, other, other) != 0 ||
        setresuid(other, other, other) != 0)
      _exit(2);
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) _exit(3);
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        pollfd p{fd, POLLIN, 0};
        char b;
        // Waits up to 2 s for the tunnel to close the connection before connecting again.
        ssize_t n = poll(&p, 1, 2000) == 1 ? recv(fd, &b, 1, 0) : 0;
        (void)n;
      }
      close(fd);
      // The loop runs for 90 s of monotonic time, so it is still connecting while the logon runs.
      clock_gettime(CLOCK_MONOTONIC, &now);
    } while (now.tv_sec - start.tv_sec < 90);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  // Kills and reaps the child on every way out of the test, including a failed assertion.
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } stop{child};
  // At least three refusals show the loop reaches the tunnel before the launch connects.
  ASSERT_TRUE(testing::WaitUntil([&] { return daemon.refused() >= 3; }, 20s))
      << "the other user's connects do not arrive";

  daemon.ExpectConnection();
  ASSERT_TRUE(control.Connect());
  ASSERT_TRUE(PumpUntil([&] { return t.Orange() || !reasons.empty(); }, 30s))
      << testing::ReadFileText(log_.file());
  ASSERT_TRUE(reasons.empty()) << "reason " << reasons.front() << "\n"
                               << testing::ReadFileText(log_.file());
  // Exactly one connection accepted: the control's, and none from the loop.
  EXPECT_EQ(daemon.accepted(), 1);
  const int refused = daemon.refused();
  // More refusals after the logon show the loop kept running while the control's connection was
  // open.
  EXPECT_TRUE(testing::WaitUntil([&] { return daemon.refused() > refused; }, 10s))
      << "the loop went on during the launch";
  EXPECT_NE(testing::ReadFileText(log_.file())
                .find("refused a connection of user " + std::to_string(other)),
            std::string::npos);
  control.Disconnect();
  ASSERT_TRUE(PumpUntil([&] { return !reasons.empty(); }, 20s));
  daemon.Stop();
}

}  // namespace
}  // namespace kavu::client

/*
 * Runs TTCPRDPDaemon on loopback addresses with an EchoServer on the RDP target, which is written
 * into a FakeRegistry. Keys come from a KeyPool whose generator the test counts or holds back. The
 * first test shows a key is spent only once a whole ClientHello has arrived. The second fills the
 * daemon with ClientHellos from busy addresses while key making is held, and checks that a client
 * from a quiet address still gets the single ready key.
 */
#include "relay/tcp_rdp_daemon.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "relay/relay_settings.h"
#include "relay/tests/gated_key_maker.h"
#include "relay/tests/tls_test_client.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_registry.h"

namespace kavu::relay {
namespace {

using namespace std::chrono_literals;

TEST(TTCPRDPDaemonTest, OnlyAWholeClientHelloCostsAKey) {
  const std::string ip = "127.0.0.11";
  testing::EchoServer echo(ip);
  kavu::testing::FakeRegistry reg;
  platform::WriteRegString(reg, platform::Hive::kLocalMachine, platform::kLocalParamsKey,
                           kRdpIpValue, ip);
  platform::WriteRegString(reg, platform::Hive::kLocalMachine, platform::kLocalParamsKey,
                           kRdpPortValue, std::to_string(echo.port()));
  std::atomic<int> keys_made = 0;
  // A pool of size 0 keeps no keys ahead, so every key counted here is made on demand for a
  // connection.
  KeyPool keys(0, [&] {
    ++keys_made;
    return GenerateRelayKey();
  });
  RelayContext context;
  context.registry = &reg;
  context.keys = &keys;
  context.machine_name = [] { return std::string("TS1"); };
  // Port "0" lets the daemon pick a free port, and port() stays 0 until it listens, hence the
  // wait.
  TTCPRDPDaemon daemon({ip, "0"}, context, nullptr);
  daemon.Start();
  ASSERT_TRUE(kavu::testing::WaitUntil([&] { return daemon.port() != 0; }));

  const std::string hello = testing::ClientHelloBytes();
  struct Case {
    const char* name;
    std::string sent;
    bool then_close;
  } cases[] = {
      {"silent", "", false},
      {"one byte, then gone", "\x16", true},
      {"half a ClientHello", hello.substr(0, hello.size() / 2), false},
      {"half a ClientHello, then gone", hello.substr(0, hello.size() / 2), true},
      {"not TLS", "GET / HTTP/1.1\r\n\r\n", false},
  };
  // Holds the connections the client side keeps open, in case order: the silent one, the half
  // ClientHello and the one that is not TLS.
  std::vector<int> open;
  for (const Case& c : cases) {
    int fd = testing::ConnectTcp(ip, daemon.port());
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_EQ(send(fd, c.sent.data(), c.sent.size(), 0), static_cast<ssize_t>(c.sent.size()));
    if (c.then_close) {
      close(fd);
    } else {
      open.push_back(fd);
    }
  }
  // The silent client and the half ClientHello wait; the others are gone.
  ASSERT_TRUE(kavu::testing::WaitUntil([&] { return daemon.connections() == 2; }))
      << daemon.connections();
  // Gives the daemon time to make a key too early, which the count below would then show.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(keys_made.load(), 0);
  // open.back() is the "not TLS" connection, the last one kept.
  EXPECT_TRUE(testing::WaitForClose(open.back(), 5s)) << "bytes that are no TLS are dropped";

  testing::TlsTunnelClient client;
  ASSERT_TRUE(client.Connect(ip, daemon.port())) << client.error();
  // The one complete handshake costs exactly one key.
  EXPECT_EQ(keys_made.load(), 1);
  for (int fd : open) close(fd);
}

// Makes a key only when the test lets it; all of them once opened.
struct HeldGenerator : testing::GatedKeyMaker {
  // The gate wraps GenerateRelayKey, so a key that is let through is a real one.
  HeldGenerator() : GatedKeyMaker(GenerateRelayKey) {}
};

// Addresses that keep connections open send their ClientHellos while no more keys can be made
// than the one ready: a client from an address that was quiet still gets that key, and so its
// handshake, at once.
TEST(TTCPRDPDaemonTest, AQuietAddressGetsTheKeyReadyBeforeAFloodThatCameFirst) {
  // Per-process addresses keep parallel test processes from sharing the relay's address or the
  // flood's sources.
  const std::string ip = testing::LoopbackAddressOfThisProcess(1);
  testing::EchoServer echo(ip);
  kavu::testing::FakeRegistry reg;
  platform::WriteRegString(reg, platform::Hive::kLocalMachine, platform::kLocalParamsKey,
                           kRdpIpValue, ip);
  platform::WriteRegString(reg, platform::Hive::kLocalMachine, platform::kLocalParamsKey,
                           kRdpPortValue, std::to_string(echo.port()));
  HeldGenerator generator;
  // Only one key may be made, though the pool of 4 asks for more; further requests wait in the
  // generator.
  generator.Allow(1);
  std::atomic<int> keys_made = 0;
  KeyPool keys(4, [&] {
    UniqueKey key = generator.Make();
    ++keys_made;
    return key;
  });
  // The pool holds its one key before the daemon starts, and 30 s leaves room for a slow key.
  ASSERT_TRUE(kavu::testing::WaitUntil([&] { return keys_made == 1; }, 30s));
  RelayContext context;
  context.registry = &reg;
  context.keys = &keys;
  context.machine_name = [] { return std::string("TS1"); };
  GateLimits limits;
  // At 100 keys per address per second, the per-address rate does not stop any flood address's
  // three ClientHellos; what holds them is that no second key can be made.
  limits.keys_per_address_per_second = 100;
  DaemonOptions options{ip, "0"};
  options.gate = limits;
  TTCPRDPDaemon flooded(options, context, nullptr);
  // Declared after the daemon, so it is destroyed first. The generator opens while the daemon and
  // pool still exist, so threads waiting for a key can return even when an ASSERT ends the test
  // early.
  struct Opener {
    HeldGenerator& g;
    ~Opener() { g.Open(); }  // before the daemon and the pool go, whatever happens
  } opener{generator};
  flooded.Start();
  ASSERT_TRUE(kavu::testing::WaitUntil([&] { return flooded.port() != 0; }));

  // Three flooding addresses, each with a silent connection and then three whole ClientHellos.
  const std::string hello = testing::ClientHelloBytes();
  std::vector<int> flood;
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) close(fd);
    }
  } closer{flood};
  // Addresses 10 to 12 each open one silent connection and three that send a whole ClientHello, so
  // 3 × 4 = 12 connections, the count awaited below.
  for (int a = 0; a < 3; ++a) {
    const std::string from = testing::LoopbackAddressOfThisProcess(10 + a);
    int silent = testing::ConnectTcp(ip, flooded.port(), from);
    ASSERT_GE(silent, 0);
    flood.push_back(silent);
    for (int i = 0; i < 3; ++i) {
      int fd = testing::ConnectTcp(ip, flooded.port(), from);
      ASSERT_GE(fd, 0);
      flood.push_back(fd);
      ASSERT_EQ(send(fd, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
    }
  }
  ASSERT_TRUE(kavu::testing::WaitUntil([&] { return flooded.connections() == flood.size(); }))
      << flooded.connections();
  std::this_thread::sleep_for(200ms);  // the flood's threads are at the pool

  testing::TlsTunnelClient::Options client_options;
  // Address 20 has sent nothing yet, so it is the quiet address.
  client_options.local_ip = testing::LoopbackAddressOfThisProcess(20);
  client_options.handshake_limit = 20s;
  testing::TlsTunnelClient client;
  EXPECT_TRUE(client.Connect(ip, flooded.port(), client_options)) << client.error();
  // Still one, so the client took the key made before the flood and no new one was needed.
  EXPECT_EQ(keys_made.load(), 1) << "no key was made for the client";
  // Opened before Stop so the flood's threads blocked on the pool can finish.
  generator.Open();
  flooded.Stop();
}

}  // namespace
}  // namespace kavu::relay

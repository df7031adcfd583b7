#include "relay/tcp_rdp_daemon.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "relay/relay_settings.h"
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
  KeyPool keys(0, [&] {
    ++keys_made;
    return GenerateRelayKey();
  });
  RelayContext context;
  context.registry = &reg;
  context.keys = &keys;
  context.machine_name = [] { return std::string("TS1"); };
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
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(keys_made.load(), 0);
  EXPECT_TRUE(testing::WaitForClose(open.back(), 5s)) << "bytes that are no TLS are dropped";

  testing::TlsTunnelClient client;
  ASSERT_TRUE(client.Connect(ip, daemon.port())) << client.error();
  EXPECT_EQ(keys_made.load(), 1);
  for (int fd : open) close(fd);
}

}  // namespace
}  // namespace kavu::relay

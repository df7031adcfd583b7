#include "relay/tcp_rdp_daemon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "relay/relay_settings.h"
#include "relay/tests/tls_test_client.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_registry.h"

namespace kavu::relay {
namespace {

using namespace std::chrono_literals;

TEST(TTCPRDPDaemonTest, ConnectionsThatNeverStartAHandshakeCostNoKey) {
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

  int silent = testing::ConnectTcp(ip, daemon.port());
  int closing = testing::ConnectTcp(ip, daemon.port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(closing, 0);
  close(closing);
  ASSERT_TRUE(kavu::testing::WaitUntil([&] { return daemon.connections() == 1; }))
      << "the closed one is gone, the silent one waits";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(keys_made.load(), 0);

  testing::TlsTunnelClient client;
  ASSERT_TRUE(client.Connect(ip, daemon.port())) << client.error();
  EXPECT_EQ(keys_made.load(), 1);
  close(silent);
}

}  // namespace
}  // namespace kavu::relay

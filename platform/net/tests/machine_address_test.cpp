#include "platform/net/machine_address.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/net/tcp_connector.h"
#include "platform/net/tcp_listener.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/temp_machine.h"

namespace kavu::platform {
namespace {

using std::chrono::milliseconds;

TEST(AddressRuleTest, AnyAndLoopbackMeanTheEmulatedMachinesOwnAddress) {
  const AddressRule emulated("127.0.0.41");
  // A default-constructed rule passes every address through and picks no local address.
  const AddressRule none;
  struct Case {
    const char* written;
    const char* emulated;  // as bound or connected to on 127.0.0.41
    const char* none;
  } cases[] = {
      {"0.0.0.0", "127.0.0.41", "0.0.0.0"},       {"127.0.0.1", "127.0.0.41", "127.0.0.1"},
      {"127.0.0.12", "127.0.0.12", "127.0.0.12"},  // another machine of the farm
      {"10.1.2.3", "10.1.2.3", "10.1.2.3"},       {"::1", "::1", "::1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(emulated.Map(c.written), c.emulated) << c.written;
    EXPECT_EQ(none.Map(c.written), c.none) << c.written;
  }
  // Outgoing connections come from the own address only where it routes: the loopback network.
  EXPECT_EQ(emulated.LocalFor("127.0.0.12"), "127.0.0.41");
  EXPECT_EQ(emulated.LocalFor("10.1.2.3"), "");
  EXPECT_EQ(none.LocalFor("127.0.0.12"), "");
}

TEST(AddressRuleTest, HostMachineKeepsEveryAddress) {
  kavu::testing::TempDir dir;
  MachineConfig emulated = kavu::testing::TempMachine::DefaultConfig();
  emulated.name = "TS1";
  emulated.address = "127.0.0.42";
  MachineConfig host = emulated;
  host.name = "REAL";
  host.host = true;
  EXPECT_EQ(AddressRule::ForMachine(kavu::testing::MachineIn(dir, emulated)).Map("0.0.0.0"),
            "127.0.0.42");
  EXPECT_EQ(AddressRule::ForMachine(kavu::testing::MachineIn(dir, host)).Map("0.0.0.0"), "0.0.0.0");
}

TEST(AddressRuleTest, TwoMachinesBindTheSameAnyPortAndReachTheirOwnLoopback) {
  const AddressRule ts1("127.0.0.43");
  const AddressRule ts2("127.0.0.44");
  std::string error;
  // Port 0 lets the kernel choose; the second machine then asks for that same number on its own
  // address.
  auto first = TcpListener::Bind(ts1, "0.0.0.0", 0, 8, &error);
  ASSERT_TRUE(first) << error;
  // Without the rule the second "0.0.0.0" would collide with the first.
  auto second = TcpListener::Bind(ts2, "0.0.0.0", first->port(), 8, &error);
  ASSERT_TRUE(second) << error;
  EXPECT_EQ(first->address(), "127.0.0.43");
  EXPECT_EQ(second->address(), "127.0.0.44");

  kavu::testing::FakeResolver resolver;
  for (auto [rule, listener] : {std::pair{&ts1, &*first}, std::pair{&ts2, &*second}}) {
    ConnectError why = ConnectError::kOther;
    auto client =
        TcpConnect(*rule, "127.0.0.1", listener->port(), milliseconds(1000), resolver, &why);
    ASSERT_TRUE(client) << static_cast<int>(why);
    EXPECT_EQ(why, ConnectError::kNone);
    auto server = listener->Accept(milliseconds(1000));
    ASSERT_TRUE(server);
    // The peer sees the machine's own address, not the host's loopback.
    EXPECT_EQ(server->PeerAddress(), rule->own_address());
    EXPECT_EQ(client->PeerAddress(), rule->own_address());
  }
}

TEST(AddressRuleTest, ConnectEndsWhenStopped) {
  // A full backlog: the kernel drops the handshake, so only the stop can end the wait soon.
  auto listener = TcpListener::Bind("127.0.0.45", 0, 0);
  ASSERT_TRUE(listener);
  kavu::testing::FakeResolver resolver;
  const AddressRule rule("127.0.0.46");
  std::vector<TcpStream> filling;
  // The test expects connects the kernel completes at once to succeed even though the stop is
  // readable, and the first connect that has to wait to fail with kStopped.
  int stop = eventfd(1, EFD_CLOEXEC);  // already readable
  ConnectError why = ConnectError::kNone;
  bool stopped = false;
  // At most 64 attempts, ending at the first failure.
  for (int i = 0; i < 64 && !stopped; ++i) {
    auto client =
        TcpConnect(rule, "127.0.0.45", listener->port(), milliseconds(5000), resolver, &why, stop);
    if (client) {
      filling.push_back(std::move(*client));
      continue;
    }
    stopped = true;
  }
  // Closed before the assertions so that a failing ASSERT does not leak the descriptor.
  close(stop);
  ASSERT_TRUE(stopped) << "the backlog never filled";
  EXPECT_EQ(why, ConnectError::kStopped);
}

}  // namespace
}  // namespace kavu::platform

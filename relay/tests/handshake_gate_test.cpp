#include "relay/handshake_gate.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavu::relay {
namespace {

using namespace std::chrono_literals;
using Refusal = HandshakeGate::Refusal;

struct GateFixture {
  explicit GateFixture(GateLimits limits)
      : gate(
            limits, [this](int handle) { cancelled.push_back(handle); }, [this] { return now; }) {}
  std::vector<int> cancelled;
  std::chrono::steady_clock::time_point now{};
  HandshakeGate gate;
};

TEST(HandshakeGateTest, OneAddressHoldsOnlyItsShareOfTheCap) {
  GateFixture f({4, 2, 100});
  Refusal why = Refusal::kNone;
  EXPECT_TRUE(f.gate.Admit("127.0.0.2", 1).admitted());
  EXPECT_TRUE(f.gate.Admit("127.0.0.2", 2).admitted());
  EXPECT_FALSE(f.gate.Admit("127.0.0.2", 3, &why).admitted());
  EXPECT_EQ(why, Refusal::kAddressFull);
  EXPECT_TRUE(f.gate.Admit("127.0.0.3", 4).admitted()) << "another address still comes in";
  EXPECT_TRUE(f.cancelled.empty());
}

// The share counts only connections still waiting for their ClientHello: the users behind one
// address with handshakes under way leave it whole for the next, and silent ones still fill it.
TEST(HandshakeGateTest, HandshakesUnderWayLeaveTheirAddressShareToTheNext) {
  GateFixture f({64, 2, 100});
  std::vector<HandshakeGate::Ticket> under_way;
  for (int i = 0; i < 6; ++i) {
    HandshakeGate::Ticket t = f.gate.Admit("127.0.0.2", i);
    ASSERT_TRUE(t.admitted()) << i;
    ASSERT_TRUE(f.gate.HelloArrived(t)) << i;
    under_way.push_back(t);
  }
  EXPECT_EQ(f.gate.waiting_from("127.0.0.2"), 0u);
  HandshakeGate::Ticket silent1 = f.gate.Admit("127.0.0.2", 10);
  HandshakeGate::Ticket silent2 = f.gate.Admit("127.0.0.2", 11);
  ASSERT_TRUE(silent1.admitted() && silent2.admitted());
  Refusal why = Refusal::kNone;
  EXPECT_FALSE(f.gate.Admit("127.0.0.2", 12, &why).admitted());
  EXPECT_EQ(why, Refusal::kAddressFull);
  // A handshake that ends frees no waiting place; a waiting one that goes does.
  f.gate.Leave(under_way[0]);
  EXPECT_FALSE(f.gate.Admit("127.0.0.2", 13).admitted());
  f.gate.Leave(silent1);
  EXPECT_TRUE(f.gate.Admit("127.0.0.2", 14).admitted());
  EXPECT_EQ(f.gate.waiting_from("127.0.0.2"), 2u);
  EXPECT_EQ(f.gate.admitted(), 7u);
  EXPECT_TRUE(f.cancelled.empty());
}

TEST(HandshakeGateTest, AtTheCapTheLongestWaitingMakesRoomButAHandshakeUnderWayDoesNot) {
  GateFixture f({3, 3, 100});
  HandshakeGate::Ticket a = f.gate.Admit("127.0.0.2", 10);
  HandshakeGate::Ticket b = f.gate.Admit("127.0.0.3", 11);
  HandshakeGate::Ticket c = f.gate.Admit("127.0.0.4", 12);
  ASSERT_TRUE(f.gate.HelloArrived(a));  // a is past its wait: it stays

  HandshakeGate::Ticket d = f.gate.Admit("127.0.0.5", 13);
  ASSERT_TRUE(d.admitted());
  EXPECT_EQ(f.cancelled, std::vector<int>{11}) << "b waited longest";
  EXPECT_FALSE(f.gate.HelloArrived(b)) << "a cancelled connection takes no key";
  f.gate.Leave(b);  // its thread ends; nothing changes
  EXPECT_EQ(f.gate.admitted(), 3u);

  ASSERT_TRUE(f.gate.HelloArrived(c));
  ASSERT_TRUE(f.gate.HelloArrived(d));
  EXPECT_FALSE(f.gate.HasRoom());
  Refusal why = Refusal::kNone;
  EXPECT_FALSE(f.gate.Admit("127.0.0.6", 14, &why).admitted());
  EXPECT_EQ(why, Refusal::kFull);
  EXPECT_EQ(f.cancelled.size(), 1u);

  f.gate.Leave(a);
  EXPECT_TRUE(f.gate.HasRoom());
  EXPECT_TRUE(f.gate.Admit("127.0.0.6", 14).admitted());
}

TEST(HandshakeGateTest, KeysPerAddressAreRationedOverTime) {
  GateFixture f({64, 64, 2});  // 2 a second, 4 at once
  auto hello = [&](const std::string& address) {
    HandshakeGate::Ticket t = f.gate.Admit(address, 1);
    bool ok = f.gate.HelloArrived(t);
    f.gate.Leave(t);
    return ok;
  };
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(hello("127.0.0.2")) << i;
  EXPECT_FALSE(hello("127.0.0.2"));
  EXPECT_TRUE(hello("127.0.0.3")) << "another address has keys of its own";
  f.now += 500ms;
  EXPECT_TRUE(hello("127.0.0.2"));
  EXPECT_FALSE(hello("127.0.0.2"));
  f.now += 10s;  // a quiet spell refills only up to the burst
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(hello("127.0.0.2")) << i;
  EXPECT_FALSE(hello("127.0.0.2"));
}

// A connection's turn for a key: first those of an address that had nothing admitted for a
// moment, then by how many its address held when it came.
TEST(HandshakeGateTest, RanksAConnectionByWhatItsAddressHeldWhenItCame) {
  GateFixture f({64, 16, 100});
  auto rank_of = [&](HandshakeGate::Ticket t) {
    size_t rank = 99;
    EXPECT_TRUE(f.gate.HelloArrived(t, &rank));
    return rank;
  };
  HandshakeGate::Ticket first = f.gate.Admit("127.0.0.2", 1);
  HandshakeGate::Ticket second = f.gate.Admit("127.0.0.2", 2);
  HandshakeGate::Ticket third = f.gate.Admit("127.0.0.2", 3);
  HandshakeGate::Ticket other = f.gate.Admit("127.0.0.3", 4);
  EXPECT_EQ(rank_of(first), 0u) << "a new address is quiet";
  EXPECT_EQ(rank_of(second), 2u);
  EXPECT_EQ(rank_of(third), 3u);
  EXPECT_EQ(rank_of(other), 0u);
  for (auto t : {first, second, third, other}) f.gate.Leave(t);
  // Back at once, as a flood's loop is: still busy.
  f.now += HandshakeGate::kQuietSpell / 2;
  HandshakeGate::Ticket again = f.gate.Admit("127.0.0.2", 5);
  EXPECT_EQ(rank_of(again), 1u);
  f.gate.Leave(again);
  f.now += HandshakeGate::kQuietSpell;
  HandshakeGate::Ticket later = f.gate.Admit("127.0.0.2", 6);
  EXPECT_EQ(rank_of(later), 0u) << "a quiet spell makes it quiet again";
}

}  // namespace
}  // namespace kavu::relay

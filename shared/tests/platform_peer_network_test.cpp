#include "shared/platform_peer_network.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/net/hosts_resolver.h"
#include "platform/net/tcp_listener.h"
#include "tests/support/fake_registry.h"
#include "tests/support/temp_machine.h"

namespace kavu {
namespace {

using namespace std::chrono_literals;

// A one-shot peer on a loopback port: reads the command line, then plays `script`.
class ScriptedPeer {
 public:
  // How the reply ends: kNul adds a NUL byte after it, kClose ends the script so the connection
  // goes away after it, and kSilence keeps the connection open and sends nothing more.
  enum class End { kNul, kClose, kSilence };

  // Port 0 lets the system pick a free port, which port() reads back. The listener is bound here,
  // before the thread starts, so port() is usable as soon as the constructor returns.
  ScriptedPeer(std::string reply, End end)
      : listener_(*platform::TcpListener::Bind("127.0.0.1", 0)) {
    thread_ = std::thread([this, reply = std::move(reply), end] {
      std::optional<platform::TcpStream> stream = listener_.Accept(5s);
      if (!stream) return;
      peer_address_ = stream->PeerAddress();
      // Keeps the command up to and including its carriage return, at most 4096 bytes; this is
      // what received() returns, so the first test sees "SRVLOAD\r".
      stream->ReadUntil(received_, "\r", 4096, 5s);
      std::string out = reply;
      if (end == End::kNul) out += '\0';
      stream->WriteAll(out, 5s);
      if (end == End::kSilence) {
        char c;
        stream->ReadSome(&c, 1, 5s);  // until the client gives up
      }
    });
  }
  ~ScriptedPeer() {
    listener_.Shutdown();
    // The thread writes received_ and peer_address_, so it has to be joined before these members
    // are destroyed.
    Join();
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return listener_.port(); }
  // What the peer saw; waits for its script to end.
  std::string received() {
    // Joining before the read makes the thread's write visible here. A call while the peer is
    // still waiting blocks until its script ends or its 5 s waits run out.
    Join();
    return received_;
  }
  std::string peer_address() {
    Join();
    return peer_address_;
  }

 private:
  platform::TcpListener listener_;
  std::thread thread_;
  std::string received_;
  std::string peer_address_;
};

class PlatformPeerNetworkTest : public ::testing::Test {
 protected:
  // Maps TS2 to loopback in the resolver's hosts file; the first test sends to "ts2" and reaches
  // the peer through this entry.
  PlatformPeerNetworkTest() { std::ofstream(dir_.path() / "hosts") << "TS2 127.0.0.1\n"; }
  PeerCommandClient Client(PeerNetwork& net, PeerClientOptions options = {}) {
    return PeerCommandClient(net, nullptr, options);
  }
  // local is handed to the network as the address to connect from, as
  // ConnectsFromTheMachinesOwnAddress checks; it defaults to empty.
  std::unique_ptr<PlatformPeerNetwork> Network(std::string local = "") {
    return std::make_unique<PlatformPeerNetwork>(
        std::make_unique<platform::HostsResolver>(dir_.path() / "hosts", false), local);
  }
  testing::TempDir dir_;
};

TEST_F(PlatformPeerNetworkTest, ExchangesOneCommandOverLoopback) {
  ScriptedPeer peer("17", ScriptedPeer::End::kNul);
  auto net = Network();
  // The NUL after "17" marks the reply complete and is not part of its text; the peer sees the
  // command with a carriage return appended.
  PeerReply reply = Client(*net).SendCommand("ts2", peer.port(), "SRVLOAD");
  EXPECT_EQ(reply.text, "17");
  EXPECT_TRUE(reply.complete);
  EXPECT_EQ(peer.received(), "SRVLOAD\r");
}

TEST_F(PlatformPeerNetworkTest, ReplyCutByCloseIsIncomplete) {
  ScriptedPeer peer("12", ScriptedPeer::End::kClose);
  auto net = Network();
  // Without a NUL, a close after "12" keeps the bytes read but leaves the reply incomplete.
  PeerReply reply = Client(*net).SendCommand("127.0.0.1", peer.port(), "X");
  EXPECT_EQ(reply.text, "12");
  EXPECT_FALSE(reply.complete);
}

TEST_F(PlatformPeerNetworkTest, SilentPeerIsLeftAfterTheReplyTimeOut) {
  ScriptedPeer peer("4", ScriptedPeer::End::kSilence);
  auto net = Network();
  PeerClientOptions options;
  // With a 200 ms reply time-out the client stops waiting for a NUL long before the peer's 5 s
  // read ends; the 3 s bound checks this, and the byte already read is kept.
  options.reply_timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  PeerReply reply = Client(*net, options).SendCommand("127.0.0.1", peer.port(), "X");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply.text, "4");
  EXPECT_FALSE(reply.complete);
  EXPECT_LT(took, 3s);
}

// A peer that reads the command and then sends one byte every `interval` until the client
// goes, or for at most `limit`.
class DrippingPeer {
 public:
  DrippingPeer(std::chrono::milliseconds interval, std::chrono::milliseconds limit)
      : listener_(*platform::TcpListener::Bind("127.0.0.1", 0)) {
    thread_ = std::thread([this, interval, limit] {
      std::optional<platform::TcpStream> stream = listener_.Accept(5s);
      if (!stream) return;
      std::string line;
      stream->ReadUntil(line, "\r", 4096, 5s);
      // The limit counts from the moment the command is read. Each byte is followed by a wait of
      // interval, taken in 10 ms steps so that stop_ is noticed quickly.
      auto end = std::chrono::steady_clock::now() + limit;
      while (!stop_ && std::chrono::steady_clock::now() < end) {
        // A failed write, as after the client has gone, ends the script.
        if (!stream->WriteAll(std::string_view("x", 1), 1s).ok()) return;
        for (auto next = std::chrono::steady_clock::now() + interval;
             !stop_ && std::chrono::steady_clock::now() < next;) {
          std::this_thread::sleep_for(10ms);
        }
      }
    });
  }
  ~DrippingPeer() {
    // Set before joining so both loops end within about 10 ms instead of running on to limit.
    stop_ = true;
    listener_.Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return listener_.port(); }

 private:
  platform::TcpListener listener_;
  // Atomic because the destructor sets it on the test's thread while the peer thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// However the peer spaces its bytes, the exchange ends at its deadline; a stop ends it at once.
TEST_F(PlatformPeerNetworkTest, AnExchangeEndsAtItsDeadlineOrAtAStop) {
  auto net = Network();
  {
    // A byte arrives every 200 ms for 15 s, so no gap is long enough to hit the reply time-out.
    // Only the 1 s exchange time-out can end the exchange, after about five bytes; at least two
    // are expected.
    DrippingPeer peer(200ms, 15s);
    PeerClientOptions options;
    options.exchange_timeout = 1s;
    auto start = std::chrono::steady_clock::now();
    PeerReply reply = Client(*net, options).SendCommand("127.0.0.1", peer.port(), "X");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(reply.complete);
    EXPECT_GE(reply.text.size(), 2u);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 4s);
  }
  {
    // One byte, then 20 s of silence: only the stop check, which stopper makes true after 300 ms,
    // can end the exchange within 2 s.
    DrippingPeer peer(20s, 20s);
    std::atomic<bool> stopped{false};
    PeerCommandClient client = Client(*net);
    client.SetStopCheck([&] { return stopped.load(); });
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      stopped = true;
    });
    auto start = std::chrono::steady_clock::now();
    PeerReply reply = client.SendCommand("127.0.0.1", peer.port(), "X");
    auto took = std::chrono::steady_clock::now() - start;
    // Joined before the checks so the thread's reference to stopped never outlives it.
    stopper.join();
    EXPECT_FALSE(reply.complete);
    EXPECT_LT(took, 2s);
  }
}

TEST_F(PlatformPeerNetworkTest, RefusedOrUnknownPeerGivesErrConnecting) {
  int port;
  {
    // Binding and dropping a listener gives a loopback port with nothing listening on it, so the
    // connect there is refused.
    auto listener = platform::TcpListener::Bind("127.0.0.1", 0);
    port = listener->port();
  }
  auto net = Network();
  EXPECT_EQ(Client(*net).SendCommand("127.0.0.1", port, "X").text, kErrConnecting);
  // A name with no hosts entry gives the same kErrConnecting text as a refused connection.
  EXPECT_EQ(Client(*net).SendCommand("NO-SUCH-HOST", port, "X").text, kErrConnecting);
}

TEST_F(PlatformPeerNetworkTest, ConnectsFromTheMachinesOwnAddress) {
  ScriptedPeer peer("1", ScriptedPeer::End::kNul);
  auto net = Network("127.0.0.21");
  PeerReply reply = Client(*net).SendCommand("127.0.0.1", peer.port(), "X");
  if (reply.text == kErrConnecting) GTEST_SKIP() << "127.0.0.21 cannot be bound here";
  EXPECT_EQ(peer.peer_address(), "127.0.0.21");
}

TEST(ReadPeerClientOptionsTest, ReplyTimeOutIsASettingWithDefault) {
  testing::FakeRegistry registry;
  // With no parameters key the reply time-out is 30000 ms. In the cases below, "1500" is taken as
  // 1500 ms, and empty, zero, negative and non-numeric values fall back to 30000 ms.
  EXPECT_EQ(ReadPeerClientOptions(registry).reply_timeout, 30000ms);
  registry.CreateKey(platform::Hive::kLocalMachine, platform::kLocalParamsKey);
  struct Case {
    const char* value;
    std::chrono::milliseconds expected;
  } cases[] = {{"1500", 1500ms}, {"", 30000ms}, {"0", 30000ms}, {"-5", 30000ms}, {"x", 30000ms}};
  for (const Case& c : cases) {
    registry.SetValue(platform::Hive::kLocalMachine, platform::kLocalParamsKey,
                      kPeerReplyTimeoutValue, platform::RegValue::Sz(c.value));
    EXPECT_EQ(ReadPeerClientOptions(registry).reply_timeout, c.expected) << c.value;
  }
  // The connect time-out defaults to 5000 ms and the exchange time-out to 60000 ms; the exchange
  // time-out is read from its own string value.
  EXPECT_EQ(ReadPeerClientOptions(registry).connect_timeout, 5000ms);
  EXPECT_EQ(ReadPeerClientOptions(registry).exchange_timeout, 60000ms);
  platform::WriteRegString(registry, platform::Hive::kLocalMachine, platform::kLocalParamsKey,
                           std::string(kPeerExchangeTimeoutValue), "2500");
  EXPECT_EQ(ReadPeerClientOptions(registry).exchange_timeout, 2500ms);
}

}  // namespace
}  // namespace kavu

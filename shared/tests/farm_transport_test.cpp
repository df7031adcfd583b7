/*
 * Tests how farm replies are read and how a request and its reply are exchanged. The first tests
 * use an in-memory stream that replays scripted bytes. A final test runs both callers against a
 * real loopback server. ScriptedStream replays steps of bytes with delays. It also records what
 * was sent and the largest buffer asked for, so the tests can check which way ReadFarmReply ends a
 * reply and how much it reads at a time. LoopbackFarmServer serves one connection on its own
 * thread and records the request line. For each case, PeerCommandClient and FarmRoad are both run
 * against a fresh server with the same behaviour.
 */
#include "shared/farm_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/tcp_listener.h"
#include "shared/farm_protocol.h"
#include "shared/farm_road.h"
#include "shared/peer_command_client.h"
#include "shared/platform_peer_network.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/same_bytes.h"

namespace kavu {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Built with the count constructor because a std::string made from the literal "\0" would be
// empty: that constructor stops at the first NUL.
const std::string kNul(1, '\0');

// A stream that plays its steps in order, each after its delay; past the last step it closes,
// fails or stays silent.
class ScriptedStream final : public FarmStream {
 public:
  // Decides what each Receive past the last step returns: 0 for kClose, -1 for kReset, or
  // kTimedOut after sleeping the whole timeout for kSilence.
  enum class After { kClose, kReset, kSilence };
  // A step's bytes can be handed out over several reads when the caller's buffer is smaller than
  // the step.
  struct Step {
    std::string bytes;
    milliseconds delay{0};
  };

  // A short_send of 0 or more is what Send reports instead of the full length, which fakes a
  // partial write; -1 reports every byte as sent.
  ScriptedStream(std::vector<Step> steps, After after, long short_send = -1)
      : steps_(steps.begin(), steps.end()), after_(after), short_send_(short_send) {}

  // All of data is appended to sent_ whatever count is returned, so a test sees what was offered.
  long Send(std::string_view data) override {
    sent_ += data;
    return short_send_ >= 0 ? short_send_ : static_cast<long>(data.size());
  }
  long Receive(char* buffer, size_t size, milliseconds timeout) override {
    largest_read_ = std::max(largest_read_, size);
    if (steps_.empty()) {
      if (after_ == After::kClose) return 0;
      if (after_ == After::kReset) return -1;
      std::this_thread::sleep_for(timeout);
      return kTimedOut;
    }
    Step& next = steps_.front();
    // The delay is used up across calls: with 50ms left and a 20ms timeout, two calls each sleep
    // 20ms and time out, and the third sleeps the last 10ms and delivers.
    if (next.delay > timeout) {
      std::this_thread::sleep_for(timeout);
      next.delay -= timeout;
      return kTimedOut;
    }
    std::this_thread::sleep_for(next.delay);
    // Zeroed so the rest of a partly read step arrives on the next call without a second wait.
    next.delay = milliseconds(0);
    const size_t n = std::min(size, next.bytes.size());
    std::copy_n(next.bytes.data(), n, buffer);
    next.bytes.erase(0, n);
    if (next.bytes.empty()) steps_.pop_front();
    return static_cast<long>(n);
  }

  const std::string& sent() const { return sent_; }
  size_t largest_read() const { return largest_read_; }

 private:
  std::deque<Step> steps_;
  After after_;
  long short_send_;
  std::string sent_;
  // The biggest size any Receive asked for, so a bounded read can be checked for never asking for
  // more than it may take.
  size_t largest_read_ = 0;
};

// One step per byte, each with the full interval before it: "abc\n" at 20ms arrives over about
// 80ms.
std::vector<ScriptedStream::Step> Drip(std::string_view bytes, milliseconds interval) {
  std::vector<ScriptedStream::Step> steps;
  for (char c : bytes) steps.push_back({std::string(1, c), interval});
  return steps;
}

// Turns an end into text so a failed EXPECT_STREQ prints a readable name; "?" covers values
// outside the switch.
const char* Name(ReplyEnd end) {
  switch (end) {
    case ReplyEnd::kEnded:
      return "ended";
    case ReplyEnd::kClosed:
      return "closed";
    case ReplyEnd::kFailed:
      return "failed";
    case ReplyEnd::kDeadline:
      return "deadline";
    case ReplyEnd::kOverBound:
      return "over bound";
    case ReplyEnd::kStopped:
      return "stopped";
    case ReplyEnd::kNotSent:
      return "not sent";
  }
  return "?";
}

TEST(ReadFarmReplyTest, EndsAtItsEndByteTheCloseTheBoundOrTheDeadline) {
  const ReplyRule peer{farm::kPeerReplyEnds, 0};
  const ReplyRule workstation{farm::kWorkstationReplyEnds, 0};
  // Only this rule sets max_bytes (to 4); the others carry 0, and the read-size check below is
  // skipped for them.
  const ReplyRule bounded{farm::kPeerReplyEnds, 4};
  using After = ScriptedStream::After;
  struct Case {
    const char* what;
    ReplyRule rule;
    std::vector<ScriptedStream::Step> steps;
    After after;
    milliseconds budget;
    std::string text;
    ReplyEnd end;
  } cases[] = {
      {"ended by NUL, later bytes ignored",
       peer,
       {{"4"}, {"2" + kNul + "junk"}},
       After::kSilence,
       5s,
       "42",
       ReplyEnd::kEnded},
      {"an empty reply is one NUL", peer, {{kNul}}, After::kSilence, 5s, "", ReplyEnd::kEnded},
      {"ended by LF where LF ends it",
       workstation,
       {{"a\nb" + kNul}},
       After::kSilence,
       5s,
       "a",
       ReplyEnd::kEnded},
      {"ended by NUL where LF ends it too",
       workstation,
       {{"ab" + kNul + "\n"}},
       After::kSilence,
       5s,
       "ab",
       ReplyEnd::kEnded},
      {"an LF is text where only NUL ends it",
       peer,
       {{"a\nb" + kNul}},
       After::kSilence,
       5s,
       "a\nb",
       ReplyEnd::kEnded},
      {"ESC is text",
       peer,
       {{"a\x1b"
         "b" +
         kNul}},
       After::kSilence,
       5s,
       "a\x1b"
       "b",
       ReplyEnd::kEnded},
      {"cut by the close", peer, {{"12"}}, After::kClose, 5s, "12", ReplyEnd::kClosed},
      {"cut by a reset", peer, {{"AB"}}, After::kReset, 5s, "AB", ReplyEnd::kFailed},
      {"never ending", peer, {}, After::kSilence, 150ms, "", ReplyEnd::kDeadline},
      {"silent after a start", peer, {{"7"}}, After::kSilence, 150ms, "7", ReplyEnd::kDeadline},
      {"dripping within the budget", workstation, Drip("abc\n", 20ms), After::kSilence, 5s, "abc",
       ReplyEnd::kEnded},
      {"over the size",
       bounded,
       {{"ABCDEFGH" + kNul}},
       After::kSilence,
       5s,
       "ABCD",
       ReplyEnd::kOverBound},
      {"over the size across reads",
       bounded,
       {{"AB"}, {"CD"}, {"E"}},
       After::kSilence,
       5s,
       "ABCD",
       ReplyEnd::kOverBound},
      {"exactly the size fits",
       bounded,
       {{"AB"}, {"CD" + kNul}},
       After::kSilence,
       5s,
       "ABCD",
       ReplyEnd::kEnded},
  };
  // Each case gets a fresh stream, and the latest time is set to max so that only the case's
  // budget can cut the read.
  for (const Case& c : cases) {
    ScriptedStream stream(c.steps, c.after);
    const auto start = Clock::now();
    FarmReply reply = ReadFarmReply(stream, c.rule, c.budget, Clock::time_point::max());
    const auto took = Clock::now() - start;
    EXPECT_STREQ(Name(reply.end), Name(c.end)) << c.what;
    EXPECT_BYTES(c.text, reply.text) << c.what;
    // Allows 3s over the budget for scheduling, while still catching a read that waits far past
    // it.
    EXPECT_LT(took, c.budget + 3s) << c.what;
    if (c.rule.max_bytes != 0) {
      // One byte past the bound is allowed, room for the end byte right after a full-size reply,
      // as in the exactly-the-size case.
      EXPECT_LE(stream.largest_read(), c.rule.max_bytes + 1) << c.what;
    }
  }
}

// Every byte comes well within a wait of its own, but the budget is for the whole reply.
TEST(ReadFarmReplyTest, ADrippingReplyEndsAtTheBudget) {
  const ReplyRule peer{farm::kPeerReplyEnds, 0};
  // 21 bytes at 40ms each need about 840ms, more than the 250ms budget, so only a part of the text
  // can arrive before the deadline.
  ScriptedStream stream(Drip("0123456789abcdefghij" + kNul, 40ms), ScriptedStream::After::kSilence);
  const auto start = Clock::now();
  FarmReply reply = ReadFarmReply(stream, peer, 250ms, Clock::time_point::max());
  const auto took = Clock::now() - start;
  EXPECT_EQ(reply.end, ReplyEnd::kDeadline);
  EXPECT_FALSE(reply.text.empty());
  EXPECT_LT(reply.text.size(), 20u);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

TEST(ReadFarmReplyTest, TheEarlierOfBudgetAndLatestEndsIt) {
  const ReplyRule peer{farm::kPeerReplyEnds, 0};
  ScriptedStream stream(Drip("0123456789", 50ms), ScriptedStream::After::kSilence);
  const auto start = Clock::now();
  // The budget is 30s, but ten bytes at 50ms need 500ms, so the latest time of start + 200ms is
  // what ends the read.
  FarmReply reply = ReadFarmReply(stream, peer, 30s, start + 200ms);
  const auto took = Clock::now() - start;
  EXPECT_EQ(reply.end, ReplyEnd::kDeadline);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
}

TEST(ReadFarmReplyTest, AStopEndsTheReadAtOnce) {
  const ReplyRule peer{farm::kPeerReplyEnds, 0};
  // After "1" the stream is silent, so only the stop flag, set after 200ms, can end the read well
  // before the 30s budget; the byte already read is kept.
  ScriptedStream stream({{"1"}}, ScriptedStream::After::kSilence);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stopped = true;
  });
  const auto start = Clock::now();
  FarmReply reply =
      ReadFarmReply(stream, peer, 30s, Clock::time_point::max(), [&] { return stopped.load(); });
  const auto took = Clock::now() - start;
  stopper.join();
  EXPECT_EQ(reply.end, ReplyEnd::kStopped);
  EXPECT_EQ(reply.text, "1");
  EXPECT_LT(took, 3s);
}

TEST(ExchangeFarmLineTest, SendsTheLineWholeBeforeItReads) {
  const ReplyRule peer{farm::kPeerReplyEnds, 0};
  ScriptedStream whole({{"5" + kNul}}, ScriptedStream::After::kSilence);
  FarmReply reply = ExchangeFarmLine(whole, "SRVLOAD\r", peer, 5s, Clock::time_point::max());
  EXPECT_EQ(whole.sent(), "SRVLOAD\r");
  EXPECT_EQ(reply.end, ReplyEnd::kEnded);
  EXPECT_EQ(reply.text, "5");

  // Send reports 3 of the 8 bytes. The reply is kNotSent with empty text, and a largest_read of 0
  // shows that Receive was never called.
  ScriptedStream cut({{"5" + kNul}}, ScriptedStream::After::kSilence, 3);
  reply = ExchangeFarmLine(cut, "SRVLOAD\r", peer, 5s, Clock::time_point::max());
  EXPECT_EQ(reply.end, ReplyEnd::kNotSent);
  EXPECT_EQ(reply.text, "");
  EXPECT_EQ(cut.largest_read(), 0u);
}

// One farm server on a loopback port for one connection: reads the request line, writes its
// reply (a byte every `drip` when that is not zero), then closes or holds the connection until
// the client goes.
class LoopbackFarmServer {
 public:
  // Port 0 lets the system pick a free port, read back through port(). If no client connects
  // within 10s, the thread just returns.
  LoopbackFarmServer(std::string reply, bool hold, milliseconds drip)
      : listener_(*platform::TcpListener::Bind("127.0.0.1", 0)) {
    thread_ = std::thread([this, reply = std::move(reply), hold, drip] {
      std::optional<platform::TcpStream> stream = listener_.Accept(10s);
      if (!stream) return;
      std::string line;
      stream->ReadUntil(line, "\r\n", 4096, 5s);
      {
        // received_ is written on the server thread and read on the test thread, so the lock
        // guards it.
        std::lock_guard lock(mutex_);
        received_ = line;
      }
      // With no drip the reply goes in one write. Otherwise each byte is written and followed by a
      // sleep, and the loop stops as soon as a write fails.
      if (drip.count() == 0) {
        stream->WriteAll(reply, 5s);
      } else {
        for (char c : reply) {
          if (!stream->WriteAll(std::string_view(&c, 1), 5s).ok()) return;
          std::this_thread::sleep_for(drip);
        }
      }
      // Holding the connection open means the client never sees a close; the never-ending case
      // needs this to reach its reply timeout.
      if (hold) {
        char c;
        stream->ReadSome(&c, 1, 10s);  // until the client gives up
      }
    });
  }
  ~LoopbackFarmServer() {
    listener_.Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return listener_.port(); }
  // Joins first, so the line is returned only after the server thread is done with the connection,
  // including any hold.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  platform::TcpListener listener_;
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

// The servers' own client and the workstation's road read replies on one transport: each ends its
// request its own way and takes the service's NUL-ended replies, the workstation an LF as well.
TEST(FarmTransportLoopbackTest, BothCallersReadTheServersReplies) {
  // peer_text and peer_complete are what PeerCommandClient should give. road_reply is what
  // FarmRoad should return: the reply text, or kErrTimeout.
  struct Case {
    const char* what;
    std::string reply;
    bool hold;
    milliseconds drip;
    std::string peer_text;
    bool peer_complete;
    std::string road_reply;
  } cases[] = {
      {"ended by NUL", "17" + kNul, false, 0ms, "17", true, "17"},
      {"ended by LF", "17\n", false, 0ms, "17\n", false, "17"},
      {"cut by the close", "12", false, 0ms, "12", false, "12"},
      {"over the size", "0123456789" + kNul, false, 0ms, "01234567", false,
       std::string(kErrTimeout)},
      {"never ending", "3", true, 0ms, "3", false, std::string(kErrTimeout)},
      // Each byte well within the reply time, the whole reply not: a part of it at most.
      {"dripping", "1234567" + kNul, false, 100ms, "1234567", false, std::string(kErrTimeout)},
  };
  // One resolver serves every road case, while each peer client gets a FakeResolver of its own.
  testing::FakeResolver resolver;
  for (const Case& c : cases) {
    {
      LoopbackFarmServer server(c.reply, c.hold, c.drip);
      PlatformPeerNetwork network(std::make_unique<testing::FakeResolver>(), "");
      PeerClientOptions options;
      // Both callers get the same 300ms reply time and 8-byte bound, so each case hits the same
      // limit in both. For example, "0123456789" with its NUL stops at 8 bytes.
      options.reply_timeout = 300ms;
      options.max_reply_bytes = 8;
      PeerCommandClient client(network, nullptr, options);
      PeerReply reply = client.SendCommand("127.0.0.1", server.port(), farm::SrvLoadRequest());
      // For the dripping reply, 8 bytes at 100ms take about 800ms, more than 300ms. How many bytes
      // arrive depends on timing, so only a shorter prefix is checked.
      if (c.drip.count() == 0) {
        EXPECT_BYTES(c.peer_text, reply.text) << c.what;
      } else {
        EXPECT_TRUE(c.peer_text.starts_with(reply.text)) << c.what << ": " << reply.text;
        EXPECT_LT(reply.text.size(), c.peer_text.size()) << c.what;
      }
      EXPECT_EQ(reply.complete, c.peer_complete) << c.what;
      // The peer client ends its request with CR, and the road's WorkstationLine ends it with LF.
      EXPECT_BYTES("SRVLOAD\r", server.received()) << c.what;
    }
    {
      LoopbackFarmServer server(c.reply, c.hold, c.drip);
      FarmClientSettings settings;
      settings.connect_timeout = 5s;
      settings.reply_timeout = 300ms;
      settings.max_reply_bytes = 8;
      FarmRoad road(resolver, nullptr, nullptr, settings);
      std::string line = farm::WorkstationLine(farm::SrvLoadRequest());
      std::string reply = road.SendFarmCommand("127.0.0.1", server.port(), line);
      EXPECT_BYTES(c.road_reply, reply) << c.what;
      EXPECT_BYTES("SRVLOAD\n", server.received()) << c.what;
    }
  }
}

}  // namespace
}  // namespace kavu

#include "loadbalancer/farm_server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "loadbalancer/tests/farm_client.h"
#include "tests/support/child_process.h"
#include "tests/support/same_bytes.h"

namespace kavu::loadbalancer {
namespace {

using namespace std::chrono_literals;
using kavu::testing::SameBytes;
using testing::FarmClient;

// A server on its own loopback address that answers "R:" and the line, and records the lines
// and log lines it saw.
class FarmServerTest : public ::testing::Test {
 protected:
  void Start(FarmServerOptions options = {}) {
    options.address = address_;
    options.port = 0;
    if (options.reply_pause == 2000ms) options.reply_pause = 150ms;
    server_ = std::make_unique<FarmServer>(
        options,
        [this](const ClientConnection& c, std::string_view line) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(line);
            peers_.push_back(c.peer_address + ">" + c.local_address);
          }
          // A "SLOW" line is answered once the test lets it go (bounded).
          if (line.starts_with("SLOW")) kavu::testing::WaitUntil([&] { return !hold_slow_; }, 5s);
          return "R:" + std::string(line);
        },
        [this](const std::string& text) {
          std::lock_guard<std::mutex> lock(mutex_);
          log_.push_back(text);
        });
    std::string error;
    ASSERT_TRUE(server_->Open(&error)) << error;
  }
  void TearDown() override {
    if (server_) server_->Close();
  }
  bool Connect(FarmClient& client, const std::string& from = "") {
    return client.Connect(address_, server_->port(), 3000ms, from);
  }
  bool Logged(std::string_view part) {
    std::vector<std::string> logged = log();
    return std::any_of(logged.begin(), logged.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }
  bool Idle() { return server_->waiting() == 0 && server_->pausing() == 0; }

  std::string address_ = testing::UniqueLoopbackAddress();
  std::unique_ptr<FarmServer> server_;
  std::atomic<bool> hold_slow_{false};
  std::mutex mutex_;
  std::vector<std::string> lines_, peers_, log_;
};

// How the bytes of a request become commands; each case is one connection.
TEST_F(FarmServerTest, FramesRequestsAsTheProtocolSays) {
  struct Case {
    const char* name;
    std::vector<std::string> sends;  // separate writes, a pause between them
    std::vector<std::string> replies;
    std::vector<std::string> lines;
    int empty_logs;
  };
  const std::vector<Case> cases = {
      {"LF", {"GETCONF\n"}, {std::string("R:GETCONF\0", 10)}, {"GETCONF"}, 0},
      {"CR", {"GETCONF\r"}, {std::string("R:GETCONF\0", 10)}, {"GETCONF"}, 0},
      {"CR LF answered once", {"GETCONF\r\n"}, {std::string("R:GETCONF\0", 10)}, {"GETCONF"}, 1},
      {"two lines in one read",
       {"SRVLOAD\nGETCONF\n"},
       {std::string("R:SRVLOAD\0", 10), std::string("R:GETCONF\0", 10)},
       {"SRVLOAD", "GETCONF"},
       0},
      {"a line over several reads",
       {"GET", "FILEBRAX", "_SVR.TXT\n"},
       {std::string("R:GETFILEBRAX_SVR.TXT\0", 22)},
       {"GETFILEBRAX_SVR.TXT"},
       0},
      {"bytes after the last line end are dropped", {"A\nB"}, {std::string("R:A\0", 4)}, {"A"}, 0},
      {"an empty line gives no reply", {"\n"}, {}, {}, 1},
      {"binary bytes pass unchanged",
       {std::string("\x01\xff\x1b x\n", 6)},
       {std::string("R:\x01\xff\x1b x\0", 8)},
       {std::string("\x01\xff\x1b x", 5)},
       0},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t lines_before = lines().size();
    size_t log_before = log().size();
    FarmClient client;
    ASSERT_TRUE(Connect(client));
    for (const std::string& s : c.sends) {
      ASSERT_TRUE(client.Send(s));
      std::this_thread::sleep_for(30ms);
    }
    for (const std::string& expected : c.replies) {
      std::optional<std::string> reply = client.ReadReply();
      ASSERT_TRUE(reply.has_value());
      EXPECT_BYTES(expected, *reply);
    }
    EXPECT_TRUE(client.WaitForClose(3s));
    EXPECT_BYTES("", client.rest());
    std::vector<std::string> seen = lines();
    EXPECT_EQ(std::vector<std::string>(seen.begin() + lines_before, seen.end()), c.lines);
    std::vector<std::string> logged = log();
    EXPECT_EQ(std::count(logged.begin() + log_before, logged.end(), "Client data was empty"),
              c.empty_logs);
  }
  EXPECT_TRUE(kavu::testing::WaitUntil([&] { return Idle(); }, 3s));
}

TEST_F(FarmServerTest, PausesAfterEachReplyAndClosesAfterTheLast) {
  FarmServerOptions options;
  options.reply_pause = 600ms;
  Start(options);
  FarmClient client;
  ASSERT_TRUE(Connect(client));
  // Both pauses run from writes that come after this send, so its time bounds them from below
  // however late a loaded machine lets the client see each reply.
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.Send("A1\nB2\n"));
  ASSERT_TRUE(client.ReadReply().has_value());
  // While the pause runs the connection holds no connection thread.
  EXPECT_TRUE(kavu::testing::WaitUntil(
      [&] { return server_->waiting() == 0 && server_->pausing() == 1; }, 300ms));
  ASSERT_TRUE(client.ReadReply().has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 600ms);
  EXPECT_TRUE(client.WaitForClose(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 1200ms);
  EXPECT_EQ(peers_.size(), 2u);
  EXPECT_EQ(peers_[0], "127.0.0.1>" + address_) << "peer>local";
}

TEST_F(FarmServerTest, ClientThatClosesEndsItsPauseAndLeavesNothingBehind) {
  FarmServerOptions options;
  options.reply_pause = 30s;
  Start(options);
  {
    FarmClient client;
    ASSERT_TRUE(Connect(client));
    ASSERT_TRUE(client.Send("GETCONF\r\n"));
    ASSERT_TRUE(client.ReadReply().has_value());
  }
  {
    FarmClient silent;  // connects and closes without a byte
    ASSERT_TRUE(Connect(silent));
  }
  EXPECT_TRUE(kavu::testing::WaitUntil([&] { return Idle(); }, 3s));
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(FarmServerTest, ClosesWithoutReplyWhenNoLineComesInTime) {
  FarmServerOptions options;
  options.line_timeout = 300ms;
  Start(options);
  FarmClient client;
  ASSERT_TRUE(Connect(client));
  ASSERT_TRUE(client.Send("GETCONF"));  // no line end
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.WaitForClose(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_BYTES("", client.rest());
  EXPECT_TRUE(lines().empty());
}

TEST_F(FarmServerTest, LineCapClosesWithoutReply) {
  FarmServerOptions options;
  options.max_line = 1000;
  Start(options);
  {
    FarmClient client;  // a line of exactly the cap is served
    ASSERT_TRUE(Connect(client));
    ASSERT_TRUE(client.Send(std::string(1000, 'x') + "\n"));
    std::optional<std::string> reply = client.ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->size(), 1003u);
  }
  FarmClient client;
  ASSERT_TRUE(Connect(client));
  ASSERT_TRUE(client.Send(std::string(700, 'y')));
  std::this_thread::sleep_for(30ms);
  client.Send(std::string(301, 'y') + "\n");
  EXPECT_TRUE(client.WaitForClose(3s));
  EXPECT_BYTES("", client.rest());
  EXPECT_EQ(lines().size(), 1u);
}

// At the cap the connection that has waited longest without a whole line makes room; one in
// its pause does not count.
TEST_F(FarmServerTest, AtTheCapTheOldestSilentConnectionMakesRoom) {
  FarmServerOptions options;
  options.max_connections = 2;
  options.reply_pause = 30s;
  Start(options);
  FarmClient paused;
  ASSERT_TRUE(Connect(paused));
  ASSERT_TRUE(paused.Send("P1\n"));
  ASSERT_TRUE(paused.ReadReply().has_value());
  ASSERT_TRUE(kavu::testing::WaitUntil(
      [&] { return server_->waiting() == 0 && server_->pausing() == 1; }, 3s));

  FarmClient oldest, older, fresh;
  ASSERT_TRUE(Connect(oldest));
  ASSERT_TRUE(older.Connect(address_, server_->port()));
  ASSERT_TRUE(kavu::testing::WaitUntil([&] { return server_->waiting() == 2; }, 3s));
  ASSERT_TRUE(older.Send("OL"));  // part of a line is not a whole one
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(Connect(fresh));
  EXPECT_TRUE(oldest.WaitForClose(3s));
  EXPECT_BYTES("", oldest.rest());
  EXPECT_TRUE(Logged("closed without a whole line - 2 connections are waiting already"));
  for (FarmClient* c : {&older, &fresh}) {
    ASSERT_TRUE(c->Send("D\n"));
    std::optional<std::string> reply = c->ReadReply();
    ASSERT_TRUE(reply.has_value());
  }
  EXPECT_EQ(lines(), (std::vector<std::string>{"P1", "OLD", "D"}));
  EXPECT_FALSE(paused.WaitForClose(100ms)) << "the paused connection keeps its pause";
}

// Connections whose lines are being answered are never closed for room: a new one is.
TEST_F(FarmServerTest, AtTheCapWithEveryLineBeingAnsweredTheNewOneIsClosed) {
  FarmServerOptions options;
  options.max_connections = 2;
  Start(options);
  hold_slow_ = true;
  FarmClient a, b, over;
  ASSERT_TRUE(Connect(a));
  ASSERT_TRUE(Connect(b));
  ASSERT_TRUE(a.Send("SLOW1\n"));
  ASSERT_TRUE(b.Send("SLOW2\n"));
  ASSERT_TRUE(kavu::testing::WaitUntil([&] { return lines().size() == 2; }, 3s));
  ASSERT_TRUE(Connect(over));
  EXPECT_TRUE(over.WaitForClose(3s));
  EXPECT_BYTES("", over.rest());
  EXPECT_TRUE(Logged("Connection from 127.0.0.1 closed - 2 connections are waiting already"));
  hold_slow_ = false;
  for (FarmClient* c : {&a, &b}) {
    std::optional<std::string> reply = c->ReadReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->starts_with("R:SLOW"));
  }
}

// One address holds at most its share: past it that address's own oldest silent connection
// makes room, and the connections of other addresses stay.
TEST_F(FarmServerTest, OneAddressHoldsAtMostItsShare) {
  FarmServerOptions options;
  options.max_connections = 10;
  options.max_per_address = 2;
  Start(options);
  const std::string other = testing::UniqueLoopbackAddress();
  FarmClient elsewhere, first, second, third;
  ASSERT_TRUE(Connect(elsewhere, other));
  ASSERT_TRUE(Connect(first));
  ASSERT_TRUE(Connect(second));
  ASSERT_TRUE(kavu::testing::WaitUntil([&] { return server_->waiting() == 3; }, 3s));
  ASSERT_TRUE(Connect(third));
  EXPECT_TRUE(first.WaitForClose(3s));
  EXPECT_TRUE(Logged("2 connections from that address are waiting already"));
  for (FarmClient* c : {&elsewhere, &second, &third}) {
    ASSERT_TRUE(c->Send("Q\n"));
    ASSERT_TRUE(c->ReadReply().has_value());
  }
  EXPECT_EQ(peers_.front(), other + ">" + address_);
}

// Clients behind one address beyond its share wait for a place rather than being reset: 64
// whose lines are being answered hold the share, and 64 more with whole lines wait unread.
TEST_F(FarmServerTest, ActiveClientsBeyondTheirAddressShareWaitForAPlace) {
  Start();  // the service's limits: 512 connections, 64 from one address
  hold_slow_ = true;
  std::vector<std::unique_ptr<FarmClient>> held, beyond;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<FarmClient>());
    ASSERT_TRUE(Connect(*held.back()));
    ASSERT_TRUE(held.back()->Send("SLOW\n"));
  }
  ASSERT_TRUE(kavu::testing::WaitUntil([&] { return lines().size() == 64; }, 10s));
  for (int i = 0; i < 64; ++i) {
    beyond.push_back(std::make_unique<FarmClient>());
    ASSERT_TRUE(Connect(*beyond.back()));
    ASSERT_TRUE(beyond.back()->Send("Q" + std::to_string(i) + "\n"));
  }
  EXPECT_TRUE(kavu::testing::WaitUntil([&] { return server_->queued() == 64; }, 10s))
      << server_->queued();
  EXPECT_EQ(server_->waiting(), 64u);
  hold_slow_ = false;
  for (auto* group : {&held, &beyond}) {
    for (auto& c : *group) {
      std::optional<std::string> reply = c->ReadReply(10s);
      ASSERT_TRUE(reply.has_value());
      EXPECT_TRUE(reply->starts_with("R:")) << *reply;
    }
  }
  for (const std::string& line : log()) EXPECT_EQ(line.find("closed"), std::string::npos) << line;
}

// 128 clients behind one address against a share of 64, each asking again as soon as it has
// its reply: every request is answered, none reset.
TEST_F(FarmServerTest, OneHundredAndTwentyEightBusyClientsOfOneAddressAreAllAnswered) {
  Start();
  constexpr int kClients = 128;
  constexpr int kRounds = 15;
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        FarmClient c;
        std::string line = "GETCONF" + std::to_string(i) + "\n";
        std::optional<std::string> reply;
        if (Connect(c) && c.Send(line)) reply = c.ReadReply(20s);
        if (reply && *reply == "R:" + line.substr(0, line.size() - 1) + std::string(1, '\0'))
          ++answered;
        else
          ++failed;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(answered.load(), kClients * kRounds);
  size_t closed = 0;
  for (const std::string& line : log()) closed += line.find("closed") != std::string::npos;
  EXPECT_EQ(closed, 0u);
}

// Past its share an address's connection without a whole line makes room once it has had its
// grace; one whose line is being answered never does.
TEST_F(FarmServerTest, SilentConnectionsMakeRoomNeverOnesBeingAnswered) {
  FarmServerOptions options;
  options.max_per_address = 2;
  options.silent_grace = 200ms;
  Start(options);
  hold_slow_ = true;
  FarmClient answering, silent, waiting;
  ASSERT_TRUE(Connect(answering));
  ASSERT_TRUE(answering.Send("SLOW\n"));
  ASSERT_TRUE(kavu::testing::WaitUntil([&] { return lines().size() == 1; }, 3s));
  ASSERT_TRUE(Connect(silent));
  ASSERT_TRUE(kavu::testing::WaitUntil([&] { return server_->waiting() == 2; }, 3s));
  ASSERT_TRUE(Connect(waiting));
  ASSERT_TRUE(waiting.Send("Q\n"));
  EXPECT_TRUE(silent.WaitForClose(3s));
  std::optional<std::string> reply = waiting.ReadReply(3s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_BYTES(std::string("R:Q\0", 4), *reply);
  EXPECT_TRUE(Logged("closed without a whole line - 2 connections from that address"));
  hold_slow_ = false;
  reply = answering.ReadReply(3s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_BYTES(std::string("R:SLOW\0", 7), *reply);
}

// Threads of this process, from /proc.
long ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = -1;
  while (in >> key) {
    if (key == "Threads:" && in >> value) return value;
  }
  return -1;
}

// 2000 connections from one address that send nothing: a client elsewhere is still answered
// at once, during the flood and after it, and silent connections cost no thread each.
TEST_F(FarmServerTest, AFloodOfSilentConnectionsLeavesOtherClientsAnsweredAtOnce) {
  constexpr int kFlood = 2000;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kFlood + 512) {
    GTEST_SKIP() << "needs " << kFlood + 512 << " descriptors, the limit is " << limit.rlim_max;
  }
  if (limit.rlim_cur < kFlood + 512) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kFlood + 1024);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  Start();  // the service's limits: 512 connections, 64 from one address
  const std::string other = testing::UniqueLoopbackAddress();
  const long threads_before = ThreadCount();

  std::atomic<int> opened{0};
  std::atomic<long> threads_peak{threads_before};
  auto sample_threads = [&] {
    long now = ThreadCount();
    long seen = threads_peak;
    while (now > seen && !threads_peak.compare_exchange_weak(seen, now)) {
    }
  };
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<FarmClient>> flood;
  std::thread flooder([&] {
    for (int i = 0; i < kFlood && !stop; ++i) {
      auto c = std::make_unique<FarmClient>();
      if (Connect(*c)) ++opened;
      flood.push_back(std::move(c));
      if (i % 100 == 0) sample_threads();
    }
  });
  // Ends the flood on every way out of the test.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joiner() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joiner{stop, flooder};

  auto ask = [&](const std::string& what) {
    FarmClient client;
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Connect(client, other)) << what;
    ASSERT_TRUE(client.Send("GETCONF\n")) << what;
    std::optional<std::string> reply = client.ReadReply(3s);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(reply.has_value()) << what;
    EXPECT_BYTES(std::string("R:GETCONF\0", 10), *reply);
    EXPECT_LT(took, 1s) << what;
    sample_threads();
  };
  ASSERT_TRUE(kavu::testing::WaitUntil([&] { return opened >= 600; }, 20s)) << opened;
  ask("past the cap, while the flood goes on");
  flooder.join();
  EXPECT_EQ(opened.load(), kFlood);
  ask("with every flood connection open");
  // The flood's address holds its share; the others were closed to make room.
  EXPECT_TRUE(kavu::testing::WaitUntil([&] { return server_->waiting() <= 64; }, 1s))
      << server_->waiting();
  // The flooder and one connection thread at a time; 2000 silent connections hold none.
  EXPECT_LE(threads_peak - threads_before, 4) << "threads before " << threads_before;
  std::printf("flood of %d: threads %ld before, %ld at most\n", kFlood, threads_before,
              threads_peak.load());
}

TEST_F(FarmServerTest, CloseEndsEveryConnection) {
  FarmServerOptions options;
  options.reply_pause = 30s;
  Start(options);
  FarmClient reading, paused;
  ASSERT_TRUE(Connect(reading));
  ASSERT_TRUE(Connect(paused));
  ASSERT_TRUE(paused.Send("X\n"));
  ASSERT_TRUE(paused.ReadReply().has_value());
  auto start = std::chrono::steady_clock::now();
  server_->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(reading.WaitForClose(2s));
  EXPECT_TRUE(paused.WaitForClose(2s));
}

}  // namespace
}  // namespace kavu::loadbalancer

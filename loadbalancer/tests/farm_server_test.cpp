#include "loadbalancer/farm_server.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "loadbalancer/tests/farm_client.h"
#include "tests/support/child_process.h"

namespace kavu::loadbalancer {
namespace {

using namespace std::chrono_literals;
using testing::FarmClient;
using testing::SameBytes;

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
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.emplace_back(line);
          peers_.push_back(c.peer_address + ">" + c.local_address);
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
  bool Connect(FarmClient& client) { return client.Connect(address_, server_->port()); }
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

TEST_F(FarmServerTest, ConnectionsOverTheCapAreClosedAtAcceptButPausesDoNotCount) {
  FarmServerOptions options;
  options.max_connections = 2;
  options.reply_pause = 30s;
  Start(options);
  // One connection in its pause: it does not count.
  FarmClient paused;
  ASSERT_TRUE(Connect(paused));
  ASSERT_TRUE(paused.Send("P1\n"));
  ASSERT_TRUE(paused.ReadReply().has_value());
  ASSERT_TRUE(kavu::testing::WaitUntil(
      [&] { return server_->waiting() == 0 && server_->pausing() == 1; }, 3s));

  FarmClient a, b, over;
  ASSERT_TRUE(Connect(a));
  ASSERT_TRUE(Connect(b));
  ASSERT_TRUE(kavu::testing::WaitUntil([&] { return server_->waiting() == 2; }, 3s));
  ASSERT_TRUE(Connect(over));
  EXPECT_TRUE(over.WaitForClose(3s));
  EXPECT_BYTES("", over.rest());
  std::vector<std::string> logged = log();
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& l) {
    return l.find("2 connections are waiting already") != std::string::npos;
  }));
  // The waiting ones are still served, and a place frees up once one is answered.
  ASSERT_TRUE(a.Send("A\n"));
  ASSERT_TRUE(a.ReadReply().has_value());
  ASSERT_TRUE(kavu::testing::WaitUntil([&] { return server_->waiting() == 1; }, 3s));
  FarmClient later;
  ASSERT_TRUE(Connect(later));
  ASSERT_TRUE(later.Send("L\n"));
  std::optional<std::string> reply = later.ReadReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_BYTES(std::string("R:L\0", 4), *reply);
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

// Many RDP clients logging on to kavu-termsrv at once, right and wrong passwords, some of them
// gone in the middle of their logon, round after round: the server outlives them all and ends
// every session with all its processes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "platform/accounts/account_store.h"
#include "tests/support/rdp_flood.h"
#include "tests/support/terminal_server_fixture.h"

namespace kavu::platform {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

constexpr int kClients = 20;
constexpr int kRounds = 3;
constexpr int kUsers = 6;  // who log on, each once a round

constexpr int kSources = 5;  // client addresses, each under the server's share per address

// One client's connection carried to the server from another loopback address: the server
// gives each address a share of its logons, and the RDP client cannot choose its own.
class Forwarder {
 public:
  Forwarder(const std::string& server, const std::string& source, uint16_t server_port = 3389) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ =
        std::thread([this, server, source, server_port] { Accept(server, source, server_port); });
  }
  ~Forwarder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (std::thread& relay : relays_) relay.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  // A client may come again on a new connection (after a failed negotiation): every connection
  // is carried until the forwarder goes.
  void Accept(const std::string& server, const std::string& source, uint16_t server_port) {
    constexpr size_t kMaxConnections = 16;
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (relays_.size() >= kMaxConnections) {
        close(client);
        continue;
      }
      relays_.emplace_back([this, client, server, source, server_port] {
        Relay(client, server, source, server_port);
      });
    }
  }

  void Relay(int client, const std::string& server, const std::string& source,
             uint16_t server_port) {
    int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    inet_pton(AF_INET, server.c_str(), &to.sin_addr);
    to.sin_port = htons(server_port);
    if (up >= 0 && bind(up, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        connect(up, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      char buffer[16384];
      pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
      while (!stop_) {
        if (poll(fds, 2, 100) < 0) break;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
          if (fds[i].revents == 0) continue;
          ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
          done = n <= 0 || send(fds[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n;
        }
        if (done) break;
      }
    }
    close(client);
    if (up >= 0) close(up);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> relays_;  // the accepting thread's
};

// An echo server on `address`:`port` that answers each connection, for the forwarder's test.
class EchoServer {
 public:
  EchoServer(const std::string& address, uint16_t port) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    ok_ = bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          listen(listener_, 8) == 0;
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~EchoServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  bool ok() const { return ok_; }

 private:
  void Serve() {
    std::vector<int> peers;
    while (!stop_) {
      std::vector<pollfd> p = {{listener_, POLLIN, 0}};
      for (int fd : peers) p.push_back({fd, POLLIN, 0});
      if (poll(p.data(), p.size(), 100) <= 0) continue;
      if ((p[0].revents & POLLIN) != 0) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) peers.push_back(fd);
      }
      for (size_t i = 1; i < p.size(); ++i) {
        if (p[i].revents == 0) continue;
        char buffer[256];
        ssize_t n = recv(p[i].fd, buffer, sizeof buffer, 0);
        if (n > 0) send(p[i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
    for (int fd : peers) close(fd);
  }

  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What one connection to the forwarder gets back for `text` within two seconds.
std::string EchoThrough(uint16_t port, const std::string& text) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (got.size() < text.size() && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[256];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return got;
}

TEST(StressForwarderTest, CarriesEveryConnectionUntilItGoes) {
  const std::string server = testing::UniqueServerAddress();
  EchoServer echo(server, 3389);
  ASSERT_TRUE(echo.ok());
  Forwarder forwarder(server, "127.0.0.1");
  ASSERT_NE(forwarder.port(), 0);
  // One after another, as a client that tries again, and then two open at once.
  EXPECT_EQ(EchoThrough(forwarder.port(), "first"), "first");
  EXPECT_EQ(EchoThrough(forwarder.port(), "again"), "again");
  std::string a, b;
  std::thread one([&] { a = EchoThrough(forwarder.port(), "one"); });
  std::thread two([&] { b = EchoThrough(forwarder.port(), "two"); });
  one.join();
  two.join();
  EXPECT_EQ(a, "one");
  EXPECT_EQ(b, "two");
}

enum class Kind { kLogsOn, kWrongPassword, kDropsMidLogon };

struct Plan {
  Kind kind;
  std::string user;
  std::string password;
  std::chrono::milliseconds wait;  // how long a dropping client lets its logon run
  bool early = false;              // writes on its channels before the server activates it
};

class StressTest : public testing::TerminalServerFixture {
 protected:
  // Every process of the machine but the server itself.
  std::vector<pid_t> Leftovers() const {
    std::vector<pid_t> pids = testing::MachineProcesses(*machine_);
    std::erase(pids, server_->pid());
    return pids;
  }

  // What a round's clients do: a mix in an order that changes with every round.
  std::vector<Plan> Plans(std::mt19937& random) const {
    std::vector<Plan> plans;
    for (int u = 0; u < kUsers; ++u) {
      plans.push_back({Kind::kLogsOn, "user" + std::to_string(u), "pw" + std::to_string(u), {}});
    }
    std::uniform_int_distribution<int> drop_ms(0, 1500);
    while (plans.size() < kClients) {
      const int n = static_cast<int>(plans.size());
      if (n % 2 == 0) {
        // Someone who exists with a wrong password, or someone who does not exist.
        plans.push_back(
            {Kind::kWrongPassword, n % 4 == 0 ? "alice" : "nobody", "wrong", {}, n % 3 == 0});
      } else {
        // Half of them would have logged on.
        plans.push_back({Kind::kDropsMidLogon, n % 4 == 1 ? "alice" : "user0",
                         n % 4 == 1 ? "secret" : "wrong",
                         std::chrono::milliseconds(drop_ms(random)), n % 3 == 0});
      }
    }
    std::shuffle(plans.begin(), plans.end(), random);
    return plans;
  }
};

TEST_F(StressTest, ConcurrentLogonsAndDropsLeaveTheServerRunningAndNoSessionBehind) {
  AccountStore accounts(*machine_, 1000);
  for (int u = 0; u < kUsers; ++u) {
    ASSERT_TRUE(accounts.AddUser("user" + std::to_string(u), "pw" + std::to_string(u)));
  }
#if defined(__SANITIZE_ADDRESS__)
  // A sanitized server takes many times as long to reach each client's Client Info: its
  // deadlines would cut off clients that are only slow, which is not what this test is about.
  ASSERT_NO_FATAL_FAILURE(
      StartServer("", {"--handshake-timeout-ms", "60000", "--client-info-timeout-ms", "120000"}));
#else
  ASSERT_NO_FATAL_FAILURE(StartServer());
#endif
  std::mt19937 random(20261216);
  // Each round comes from addresses of its own: the failed tries of the rounds before would
  // otherwise pace it, which is the logon pace's behaviour and tested with it.
  const std::vector<std::string> all_sources = testing::FloodSources(kSources * kRounds);
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<std::string> sources(all_sources.begin() + (round - 1) * kSources,
                                           all_sources.begin() + round * kSources);
    const std::vector<Plan> plans = Plans(random);
    std::vector<std::string> failures(plans.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < plans.size(); ++i) {
      threads.emplace_back([&, i] {
        const Plan& p = plans[i];
        // A program that ends at once: its session logs off as soon as it has logged on.
        testing::RdpClientOptions o = Client("/bin/true");
        Forwarder forwarder(machine_->address(), sources[i % sources.size()]);
        o.host = "127.0.0.1";
        o.port = forwarder.port();
        o.user = p.user;
        o.password = p.password;
        o.channels = {"drdynvc", "OTHER"};
        if (p.early) {
          // The first message of a client's dynamic channels, and one on a channel no one uses.
          o.early_messages = {{"drdynvc", std::string("\x50\x00\x01\x00", 4)}, {"OTHER", "x"}};
        }
        testing::RdpTestClient client(o);
        std::string error;
        switch (p.kind) {
          case Kind::kLogsOn:
            if (!client.Connect(120s, &error)) {
              failures[i] = p.user + " did not connect: " + error;
            } else if (!client.WaitForEnd(120s)) {
              failures[i] = p.user + "'s session was not logged off with its program";
            }
            break;
          case Kind::kWrongPassword:
            if (!client.Connect(120s, &error)) {
              failures[i] = p.user + " (wrong password) did not reach the logon dialog: " + error;
            } else {
              std::this_thread::sleep_for(1s);
            }
            break;
          case Kind::kDropsMidLogon:
            // The connection ends wherever its logon is by then.
            client.Connect(p.wait, &error);
            break;
        }
        client.Disconnect();
      });
    }
    for (std::thread& t : threads) t.join();
    for (const std::string& f : failures) EXPECT_TRUE(f.empty()) << f;

    ASSERT_TRUE(server_->running()) << "the server died";
    EXPECT_TRUE(WaitUntil([&] { return SessionTable(*machine_).List().empty(); }, 120s))
        << SessionTable(*machine_).List().size() << " sessions are left";
    EXPECT_TRUE(WaitUntil([&] { return Leftovers().empty(); }, 60s))
        << Leftovers().size() << " processes of ended sessions are left";
  }

  // The server still takes a logon, and ends with nothing left once stopped.
  testing::RdpClientOptions o = Client("/bin/true");
  o.user = "user1";
  o.password = "pw1";
  testing::RdpTestClient last(o);
  std::string error;
  EXPECT_TRUE(last.Connect(60s, &error)) << error;
  EXPECT_TRUE(last.WaitForEnd(60s));
  ASSERT_TRUE(server_->running()) << "the server died";
  server_->Stop();
  EXPECT_TRUE(WaitUntil([&] { return testing::MachineProcesses(*machine_).empty(); }, 30s));
}

}  // namespace
}  // namespace kavu::platform

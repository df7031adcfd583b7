// Wendra on loopback, each figure beside its baseline from the same run:
//   bulk copy through the relay and through a plain TCP copy (both ways at once);
//   connect to first relayed byte, one client and a burst of 32;
//   handshakes per second with 1 and 8 clients, beside RSA key generation per second.
//
//   wendra_bench [--megabytes N] [--seconds S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry_sqlite.h"
#include "relay/kavutransec.h"
#include "relay/relay_settings.h"
#include "relay/self_signed_cert.h"
#include "relay/tests/tls_test_client.h"
#include "tests/support/temp_machine.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kavu::relay::testing::ConnectTcp;
using kavu::relay::testing::EchoServer;
using kavu::relay::testing::ExchangeBothWays;
using kavu::relay::testing::TlsTunnelClient;

const std::string kIp = "127.0.0.11";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The baseline: accepts on kIp and copies each connection to the echo server with two
// blocking threads, one per direction.
class PlainCopy {
 public:
  explicit PlainCopy(uint16_t target) : target_(target) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, kIp.c_str(), &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int client = accept(fd_, nullptr, nullptr);
      int server = ConnectTcp("127.0.0.1", target_);
      auto copy = [](int from, int to) {
        char buf[16384];
        for (;;) {
          ssize_t n = recv(from, buf, sizeof buf, 0);
          if (n <= 0) break;
          for (ssize_t off = 0; off < n;) {
            ssize_t w = send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) return;
            off += w;
          }
        }
        shutdown(to, SHUT_WR);
      };
      std::thread up(copy, client, server);
      copy(server, client);
      up.join();
      close(client);
      close(server);
    });
  }
  ~PlainCopy() {
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  uint16_t target_;
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// MiB/s of `data` sent and echoed at once over `fd`.
double BothWays(int fd, const std::string& data) {
  auto begin = Clock::now();
  std::string back = ExchangeBothWays(fd, fd, data, data.size(), 120s);
  double s = Seconds(Clock::now() - begin);
  if (back != data)
    std::printf("  !! %zu of %zu bytes came back intact\n", back.size(), data.size());
  return data.size() / s / (1 << 20);
}

// Connect, handshake, one byte there and back.
double FirstByteMillis(uint16_t port) {
  auto begin = Clock::now();
  TlsTunnelClient client;
  if (!client.Connect(kIp, port)) return -1;
  int fd = client.StartTunnel();
  if (ExchangeBothWays(fd, fd, "x", 1, 30s) != "x") return -1;
  return Millis(Clock::now() - begin);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs `clients` threads doing `work` for `seconds`; completed calls per second.
template <typename Work>
double RatePerSecond(int clients, double seconds, Work work) {
  std::atomic<long> done = 0;
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  auto begin = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        if (work()) ++done;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return done.load() / Seconds(Clock::now() - begin);
}

struct Relay {
  kavu::testing::TempMachine machine;
  kavu::platform::SqliteRegistry registry{machine.machine()};
  std::unique_ptr<kavu::relay::TKAVUTRANSEC> service;

  Relay(uint16_t echo_port, size_t pool) {
    auto set = [&](std::string_view name, const std::string& value) {
      kavu::platform::WriteRegString(registry, kavu::platform::Hive::kLocalMachine,
                                     kavu::platform::kLocalParamsKey, name, value);
    };
    set(kavu::relay::kBindIpValue, kIp);
    set(kavu::relay::kPortValue, "0");
    set(kavu::relay::kRdpPortValue, std::to_string(echo_port));
    set(kavu::relay::kKeyPoolValue, std::to_string(pool));
    service = std::make_unique<kavu::relay::TKAVUTRANSEC>(
        registry, nullptr, kavu::RelayLog(machine.root() / "none", "> "),
        [] { return std::string("TS1"); });
    service->ServiceStart();
    auto give_up = Clock::now() + 10s;
    while (service->daemon()->port() == 0) {
      if (Clock::now() > give_up) {
        std::fprintf(stderr, "wendra_bench: the relay does not listen on %s\n", kIp.c_str());
        std::exit(1);
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  uint16_t port() { return service->daemon()->port(); }
};

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = 64;
  double seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--megabytes") == 0) megabytes = std::stoul(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::stod(argv[i + 1]);
  }
  cpu_set_t usable;
  CPU_ZERO(&usable);
  sched_getaffinity(0, sizeof usable, &usable);
  std::printf("wendra_bench: %d of the machine's %u processors\n", CPU_COUNT(&usable),
              std::thread::hardware_concurrency());
  EchoServer echo("127.0.0.1");
  const std::string data = kavu::relay::testing::RandomBytes(megabytes << 20, 1);

  std::printf("\nbulk copy, %zu MiB each way at once (MiB/s one way)\n", megabytes);
  double direct, plain, tls;
  {
    int fd = ConnectTcp("127.0.0.1", echo.port());
    direct = BothWays(fd, data);
    close(fd);
  }
  {
    PlainCopy copy(echo.port());
    int fd = ConnectTcp(kIp, copy.port());
    plain = BothWays(fd, data);
    close(fd);
  }
  {
    Relay relay(echo.port(), 8);
    TlsTunnelClient client;
    client.Connect(kIp, relay.port());
    tls = BothWays(client.StartTunnel(), data);
  }
  std::printf("  straight to the echo server %8.1f  (the ceiling of this client and server)\n",
              direct);
  std::printf("  plain TCP copy              %8.1f\n", plain);
  std::printf("  through wendra              %8.1f\n", tls);
  std::printf("  ratio wendra / plain copy   %8.2f\n", tls / plain);

  std::printf("\nconnect to first relayed byte (ms)\n");
  for (size_t pool : {size_t{8}, size_t{0}}) {
    Relay relay(echo.port(), pool);
    std::this_thread::sleep_for(pool > 0 ? 3s : 0s);  // let the pool fill
    std::vector<double> one;
    for (int i = 0; i < 10; ++i) {
      // Clients a moment apart, so that the pool has replaced the key the last one took.
      std::this_thread::sleep_for(300ms);
      one.push_back(FirstByteMillis(relay.port()));
    }
    std::this_thread::sleep_for(pool > 0 ? 3s : 0s);
    std::vector<double> burst(32);
    std::barrier start(32);
    std::vector<std::thread> threads;
    for (int i = 0; i < 32; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        burst[i] = FirstByteMillis(relay.port());
      });
    }
    for (std::thread& t : threads) t.join();
    std::printf("  key pool %2zu: one client median %7.1f   burst of 32 median %7.1f max %7.1f\n",
                pool, Median(one), Median(burst), *std::max_element(burst.begin(), burst.end()));
  }

  std::printf("\nhandshakes per second (%.0f s each), beside RSA-%d key generation\n", seconds,
              kavu::relay::kRelayKeyBits);
  for (int clients : {1, 8}) {
    double keys =
        RatePerSecond(clients, seconds, [] { return kavu::relay::GenerateRelayKey() != nullptr; });
    Relay relay(echo.port(), 8);
    std::this_thread::sleep_for(2s);
    double handshakes = RatePerSecond(clients, seconds, [&] {
      TlsTunnelClient client;
      return client.Connect(kIp, relay.port());
    });
    std::printf(
        "  %d client(s): %7.1f handshakes/s   key generation on %d thread(s): %7.1f keys/s\n",
        clients, handshakes, clients, keys);
  }
  return 0;
}

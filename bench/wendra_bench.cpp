// Wendra on loopback, each figure beside its baseline from the same run:
//   bulk copy through the relay and through a plain TCP copy (both ways at once, the paths
//   taking turns);
//   connect to first relayed byte, one client and a burst of 32;
//   handshakes per second with 1 and 8 clients, beside RSA key generation per second;
//   and each of these through stunnel4, with a self-signed RSA certificate of the same kind,
//   in front of the same echo server (skipped when stunnel4 is not installed).
//
//   wendra_bench [--megabytes N] [--seconds S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/base/child_wait.h"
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

// Processor seconds used so far by this process and by `other` (a child's pid, or -1).
double CpuSeconds(pid_t other) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  double total = seconds(u.ru_utime) + seconds(u.ru_stime);
  if (other > 0) {
    std::ifstream in("/proc/" + std::to_string(other) + "/stat");
    std::string line;
    std::getline(in, line);
    // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
      if (i >= 12) ticks += std::stod(field);
    }
    total += ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return total;
}

struct Bulk {
  double mib_per_second = 0;
  double cpu_ms_per_mib = 0;  // of every thread on the way (echo server, copy, relay, client)
};

// `data` sent and echoed at once over `fd`, counting only what came back intact; zeros for no
// connection. `other` is a process on the way whose processor time counts too.
Bulk BothWays(int fd, const std::string& data, pid_t other = -1) {
  if (fd < 0) return {};
  double cpu = CpuSeconds(other);
  auto begin = Clock::now();
  std::string back = ExchangeBothWays(fd, fd, data, data.size(), 120s);
  double s = Seconds(Clock::now() - begin);
  cpu = CpuSeconds(other) - cpu;
  size_t intact = static_cast<size_t>(std::mismatch(back.begin(), back.end(), data.begin()).first -
                                      back.begin());
  if (intact != data.size()) {
    std::printf("  !! %zu of %zu bytes came back intact\n", intact, data.size());
  }
  double mib = static_cast<double>(intact) / (1 << 20);
  return {mib / s, mib > 0 ? cpu * 1000 / mib : 0};
}

// The tunnel of a client of `port`, kept open by `client`; -1 when the handshake fails.
int Tunnel(TlsTunnelClient& client, uint16_t port) {
  if (!client.Connect(kIp, port)) {
    std::printf("  !! no handshake with port %u: %s\n", port, client.error().c_str());
    return -1;
  }
  return client.StartTunnel();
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
    // Every client here comes from one address: no share of it is kept for others.
    set(kavu::relay::kHandshakesPerIpValue, "64");
    set(kavu::relay::kKeysPerIpValue, "1000000");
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

// Writes the certificate and key of MakeSelfSignedCert as PEM files; false on failure.
bool WritePemPair(const std::string& host, const std::filesystem::path& cert_file,
                  const std::filesystem::path& key_file) {
  std::string cert_der, key_der;
  if (!kavu::relay::MakeSelfSignedCert(host, &cert_der, &key_der)) return false;
  const auto* c = reinterpret_cast<const unsigned char*>(cert_der.data());
  const auto* k = reinterpret_cast<const unsigned char*>(key_der.data());
  X509* cert = d2i_X509(nullptr, &c, static_cast<long>(cert_der.size()));
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(key_der.size()));
  BIO* cert_out = BIO_new_file(cert_file.c_str(), "w");
  BIO* key_out = BIO_new_file(key_file.c_str(), "w");
  bool ok = cert != nullptr && key != nullptr && cert_out != nullptr && key_out != nullptr &&
            PEM_write_bio_X509(cert_out, cert) == 1 &&
            PEM_write_bio_PrivateKey(key_out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  BIO_free(cert_out);
  BIO_free(key_out);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

// stunnel4 in the foreground on kIp in front of the echo server, with one self-signed
// certificate for all its connections; stopped with this object.
class Stunnel {
 public:
  explicit Stunnel(uint16_t target) {
    if (system("command -v stunnel4 >/dev/null 2>&1") != 0) return;
    auto cert = dir_.path() / "cert.pem";
    auto key = dir_.path() / "key.pem";
    auto conf = dir_.path() / "stunnel.conf";
    port_ = kavu::relay::testing::FreePort(kIp);
    if (!WritePemPair("TS1", cert, key)) return;
    std::ofstream(conf) << "foreground = yes\npid =\ndebug = 0\n\n[relay]\naccept = " << kIp << ":"
                        << port_ << "\nconnect = 127.0.0.1:" << target
                        << "\ncert = " << cert.string() << "\nkey = " << key.string() << "\n";
    std::string conf_path = conf.string();
    pid_ = fork();
    if (pid_ == 0) {
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      execlp("stunnel4", "stunnel4", conf_path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    auto give_up = Clock::now() + 10s;
    while (Clock::now() < give_up) {
      int fd = ConnectTcp(kIp, port_);
      if (fd >= 0) {
        close(fd);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::fprintf(stderr, "wendra_bench: stunnel4 does not listen on %s:%u\n", kIp.c_str(), port_);
    Stop();
  }
  ~Stunnel() { Stop(); }
  Stunnel(const Stunnel&) = delete;
  Stunnel& operator=(const Stunnel&) = delete;
  // 0 when stunnel4 is not running.
  uint16_t port() const { return pid_ > 0 ? port_ : 0; }
  pid_t pid() const { return pid_; }

 private:
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!kavu::platform::WaitForChild(pid_, Clock::now() + 3s)) {
      kill(pid_, SIGKILL);
      kavu::platform::WaitForChild(pid_);
    }
    pid_ = -1;
  }
  kavu::bench::BenchDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Median and largest time to the first byte of a burst of 32 clients at once.
std::pair<double, double> BurstMillis(uint16_t port) {
  std::vector<double> burst(32);
  std::barrier start(32);
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      burst[i] = FirstByteMillis(port);
    });
  }
  for (std::thread& t : threads) t.join();
  return {Median(burst), *std::max_element(burst.begin(), burst.end())};
}

double HandshakesPerSecond(int clients, double seconds, uint16_t port) {
  return RatePerSecond(clients, seconds, [&] {
    TlsTunnelClient client;
    return client.Connect(kIp, port);
  });
}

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
  Stunnel stunnel(echo.port());
  if (stunnel.port() == 0) std::printf("stunnel4 is not running: its lines are left out\n");
  const std::string data = kavu::relay::testing::RandomBytes(megabytes << 20, 1);

  // The paths take turns, so that each figure is the median of rounds run under the same
  // conditions: the one measured first in a fresh process, and any one moment of a shared
  // machine, would otherwise set one figure apart from the others.
  constexpr int kRounds = 5;
  std::printf("\nbulk copy, %zu MiB each way at once, median of %d rounds in turn\n", megabytes,
              kRounds);
  std::vector<Bulk> direct, plain, tls, peer;
  {
    // Untimed: the first exchange of the process has been seen to run a third slower.
    int fd = ConnectTcp("127.0.0.1", echo.port());
    BothWays(fd, data);
    close(fd);
  }
  // No key pool: nothing makes keys beside the copy.
  Relay bulk_relay(echo.port(), 0);
  for (int round = 0; round < kRounds; ++round) {
    {
      int fd = ConnectTcp("127.0.0.1", echo.port());
      direct.push_back(BothWays(fd, data));
      close(fd);
    }
    {
      PlainCopy copy(echo.port());
      int fd = ConnectTcp(kIp, copy.port());
      plain.push_back(BothWays(fd, data));
      close(fd);
    }
    {
      TlsTunnelClient client;
      tls.push_back(BothWays(Tunnel(client, bulk_relay.port()), data));
    }
    if (stunnel.port() != 0) {
      TlsTunnelClient client;
      peer.push_back(BothWays(Tunnel(client, stunnel.port()), data, stunnel.pid()));
    }
  }
  auto rate = [](const std::vector<Bulk>& v) {
    std::vector<double> x;
    for (const Bulk& b : v) x.push_back(b.mib_per_second);
    return Median(x);
  };
  auto cost = [](const std::vector<Bulk>& v) {
    std::vector<double> x;
    for (const Bulk& b : v) x.push_back(b.cpu_ms_per_mib);
    return Median(x);
  };
  // A path's processor time includes all of the straight one's; its speed on a shared machine
  // does not have to stay below it, since a path of more threads is given more processors.
  std::printf("  %-27s %8s %16s\n", "", "MiB/s", "processor ms/MiB");
  std::printf("  %-27s %8.1f %16.1f  (the floor of the cost)\n", "straight to the echo server",
              rate(direct), cost(direct));
  std::printf("  %-27s %8.1f %16.1f\n", "plain TCP copy", rate(plain), cost(plain));
  std::printf("  %-27s %8.1f %16.1f\n", "through wendra", rate(tls), cost(tls));
  std::printf("  %-27s %8.2f %16.2f\n", "ratio wendra / plain copy", rate(tls) / rate(plain),
              cost(tls) / cost(plain));
  if (stunnel.port() != 0) {
    std::printf("  %-27s %8.1f %16.1f\n", "through stunnel4", rate(peer), cost(peer));
    std::printf("  %-27s %8.2f %16.2f\n", "ratio wendra / stunnel4", rate(tls) / rate(peer),
                cost(tls) / cost(peer));
  }
  auto rounds = [](const char* name, const std::vector<Bulk>& v) {
    std::printf("  %-8s rounds, MiB/s:", name);
    for (const Bulk& b : v) std::printf(" %6.1f", b.mib_per_second);
    std::printf("\n");
  };
  rounds("straight", direct);
  rounds("plain", plain);
  rounds("wendra", tls);
  if (stunnel.port() != 0) rounds("stunnel4", peer);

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
    auto [median, max] = BurstMillis(relay.port());
    std::printf("  key pool %2zu: one client median %7.1f   burst of 32 median %7.1f max %7.1f\n",
                pool, Median(one), median, max);
  }
  if (stunnel.port() != 0) {
    std::vector<double> one;
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(300ms);
      one.push_back(FirstByteMillis(stunnel.port()));
    }
    auto [median, max] = BurstMillis(stunnel.port());
    std::printf("  stunnel4:    one client median %7.1f   burst of 32 median %7.1f max %7.1f\n",
                Median(one), median, max);
  }

  std::printf("\nhandshakes per second (%.0f s each), beside RSA-%d key generation\n", seconds,
              kavu::relay::kRelayKeyBits);
  for (int clients : {1, 8}) {
    double keys =
        RatePerSecond(clients, seconds, [] { return kavu::relay::GenerateRelayKey() != nullptr; });
    double peer_handshakes =
        stunnel.port() != 0 ? HandshakesPerSecond(clients, seconds, stunnel.port()) : 0;
    Relay relay(echo.port(), 8);
    std::this_thread::sleep_for(2s);
    double handshakes = HandshakesPerSecond(clients, seconds, relay.port());
    std::printf(
        "  %d client(s): %7.1f handshakes/s   key generation on %d thread(s): %7.1f keys/s\n",
        clients, handshakes, clients, keys);
    if (stunnel.port() != 0) {
      std::printf("               stunnel4 %7.1f handshakes/s (one key for every connection)\n",
                  peer_handshakes);
    }
  }
  return 0;
}

#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/tls_relay_copy.h"

namespace kavu::relay::testing {

using namespace std::chrono_literals;

// Echoes every byte back on each accepted connection until the peer closes.
class EchoServer {
 public:
  // Port 0 picks a free one.
  explicit EchoServer(const std::string& ip, uint16_t port = 0);
  ~EchoServer();
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void Serve();
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::thread thread_;
};

// A plain TCP connection, from `local_ip` when given; -1 on failure.
int ConnectTcp(const std::string& ip, uint16_t port, const std::string& local_ip = "");
// The first flight of a TLS client: the records of its ClientHello.
std::string ClientHelloBytes();
// Loopback address `n` (1 to 254) of this test process, used by no other process.
std::string LoopbackAddressOfThisProcess(int n);
// A port that was free on `ip` a moment ago.
uint16_t FreePort(const std::string& ip);
// Reads until the peer closes or `limit` passes; true when it closed.
bool WaitForClose(int fd, std::chrono::milliseconds limit);

// Writes `out` on one thread while reading `expect` bytes on this one; what was read (shorter
// when the peer closed or `limit` passed first).
std::string ExchangeBothWays(int write_fd, int read_fd, const std::string& out, size_t expect,
                             std::chrono::milliseconds limit = 20s);
std::string RandomBytes(size_t n, uint32_t seed);

// The suite's own TLS client, built the way the client's tunnel is: a TLS connection to the
// relay, copied by the shared pump to one end of a socket pair whose other end the test reads
// and writes as a plain socket.
class TlsTunnelClient {
 public:
  struct Options {
    int min_version = TLS1_2_VERSION;
    int max_version = 0;  // 0: the highest
    std::string ciphers;  // empty: the library's default
    // As long as the relay's own limit: a loaded machine may take seconds to make a key.
    std::chrono::milliseconds handshake_limit = 30s;
    std::string local_ip;  // empty: any
  };
  TlsTunnelClient() = default;
  ~TlsTunnelClient();
  TlsTunnelClient(const TlsTunnelClient&) = delete;
  TlsTunnelClient& operator=(const TlsTunnelClient&) = delete;

  // TCP connect and handshake; false with error() set when either fails.
  bool Connect(const std::string& ip, uint16_t port, const Options& options);
  bool Connect(const std::string& ip, uint16_t port) { return Connect(ip, port, Options()); }
  const std::string& error() const { return error_; }

  X509* peer_certificate() const { return peer_; }
  std::string peer_common_name() const;
  std::string version() const;

  // Starts the pump; the returned socket is the plain side of the tunnel.
  int StartTunnel();
  // Closes the plain side, which ends the pump and the TLS connection.
  void CloseTunnel();

 private:
  int tcp_fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  X509* peer_ = nullptr;
  int app_fd_ = -1;
  int pump_fd_ = -1;
  int stop_fd_ = -1;
  std::thread pump_;
  std::string error_;
};

// A program with pipes to its standard input and output (its errors go to /dev/null); killed
// when the object goes.
class PipedChild {
 public:
  explicit PipedChild(const std::vector<std::string>& argv);
  ~PipedChild();
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  void CloseStdin();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

}  // namespace kavu::relay::testing

/*
 * Provides helpers for the relay suites. They include an echo server with one thread per
 * connection, plain TCP helpers, a ClientHello made in memory, a loopback address per process and
 * a timed two-way exchange. There is also a TLS client whose connection the shared pump copies to
 * a socket pair, and a child process with piped standard input and output. EchoServer's threads
 * each poll their socket together with one eventfd, and one write to it wakes them all because
 * nothing reads it back to zero.
 */
#include "relay/tests/tls_test_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <stdexcept>

namespace kavu::relay::testing {

namespace {

sockaddr_in Address(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

int MillisLeft(std::chrono::steady_clock::time_point end) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // Never negative, so a deadline already past makes poll return at once instead of waiting
  // forever as it would on -1.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

void Signal(int fd) {
  uint64_t one = 1;
  // An eventfd write adds one to its counter and makes it readable; a descriptor not yet made (-1)
  // is skipped.
  if (fd >= 0) (void)!write(fd, &one, sizeof one);
}

// Writes that fail on a closed pipe come back as EPIPE instead of ending the test.
const bool kSigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

}  // namespace

EchoServer::EchoServer(const std::string& ip, uint16_t port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Address(ip, port);
  int on = 1;
  // SO_REUSEADDR lets a fixed port such as 3389 be bound again while an earlier socket on it is
  // still in TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("echo server cannot listen on " + ip);
  }
  socklen_t len = sizeof a;
  // With port 0 the kernel picks the port, and getsockname reads it back for port().
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The thread starts only after every descriptor is ready, since Serve uses them at once.
  thread_ = std::thread([this] { Serve(); });
}

EchoServer::~EchoServer() {
  // One signal reaches Serve and every connection thread, because the eventfd stays readable.
  Signal(stop_fd_);
  // Serve is joined first so no connection thread is added to threads_ while they are joined.
  thread_.join();
  for (std::thread& t : threads_) t.join();
  close(listen_fd_);
  close(stop_fd_);
}

void EchoServer::Serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    // Stop is checked before a pending accept, so new connections cannot delay a stop.
    if ((p[1].revents & POLLIN) != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, fd] {
      char buf[65536];
      for (;;) {
        pollfd q[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(q, 2, -1) < 0 && errno != EINTR) break;
        if ((q[1].revents & POLLIN) != 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Ends on peer close (0) or a receive error; a send that fails part-way also ends the
        // connection below.
        if (n <= 0) break;
        ssize_t off = 0;
        while (off < n) {
          // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
          ssize_t w = send(fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) break;
          off += w;
        }
        if (off < n) break;
      }
      close(fd);
    });
  }
}

int ConnectTcp(const std::string& ip, uint16_t port, const std::string& local_ip) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding with port 0 fixes the source address and leaves the source port to the kernel.
  if (!local_ip.empty()) {
    sockaddr_in local = Address(local_ip, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in a = Address(ip, port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Bind and connect failures both close the socket and give -1.
    close(fd);
    return -1;
  }
  return fd;
}

std::string ClientHelloBytes() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // From here the SSL owns both memory BIOs, so SSL_free below frees them.
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  // The handshake stops for lack of a reply, leaving everything the client wrote in `out`.
  SSL_do_handshake(ssl);  // wants the server's answer: the ClientHello is all there is
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  // Copied before SSL_free, because `data` points into the BIO's own buffer.
  std::string hello(data, static_cast<size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

std::string LoopbackAddressOfThisProcess(int n) {
  int pid = static_cast<int>(getpid());
  // The second octet runs 100 to 249 and the third 0 to 249, both from the pid. For pid 12345,
  // 12345 % 150 = 45 and (12345 / 150) % 250 = 82, giving "127.145.82.n".
  return "127." + std::to_string(100 + pid % 150) + "." + std::to_string((pid / 150) % 250) + "." +
         std::to_string(n);
}

uint16_t FreePort(const std::string& ip) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Address(ip, 0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Closing releases the port for the caller to bind.
  close(fd);
  return ntohs(a.sin_port);
}

bool WaitForClose(int fd, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, MillisLeft(end));
    // The time ran out with the peer still open.
    if (n == 0) return false;
    // A failed poll, such as an interrupted one, is retried with the time left.
    if (n < 0) continue;
    ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Data read is discarded. 0 is an orderly close, and a hard error such as a reset also counts
    // as closed.
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

std::string ExchangeBothWays(int write_fd, int read_fd, const std::string& out, size_t expect,
                             std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Both descriptors may be the same socket, and they stay non-blocking after return.
  SetNonBlocking(write_fd);
  SetNonBlocking(read_fd);
  // The writer runs beside the reader so neither side waits on a full buffer while the other is
  // blocked. It captures by reference and is joined before return.
  std::thread writer([&] {
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = write(write_fd, out.data() + off, out.size() - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      // A hard error, or poll timing out at the deadline, stops writing; EAGAIN waits for room.
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      pollfd p{write_fd, POLLOUT, 0};
      if (poll(&p, 1, MillisLeft(end)) == 0) return;
    }
  });
  std::string in;
  char buf[65536];
  while (in.size() < expect) {
    // Never asks for more than is still expected, so with expect 1 at most one byte is read and
    // later bytes stay for the next call.
    ssize_t n = read(read_fd, buf, std::min(sizeof buf, expect - in.size()));
    if (n > 0) {
      in.append(buf, static_cast<size_t>(n));
      continue;
    }
    // n == 0 is end of stream, and errno is looked at only when read failed.
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
    pollfd p{read_fd, POLLIN, 0};
    if (poll(&p, 1, MillisLeft(end)) == 0) break;
  }
  writer.join();
  return in;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  // The same seed gives the same bytes, taken from the low 8 bits of each generator output.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

TlsTunnelClient::~TlsTunnelClient() {
  // Stops and joins the pump before ssl_ is freed, because the pump thread uses it.
  Signal(stop_fd_);
  if (pump_.joinable()) pump_.join();
  X509_free(peer_);
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  for (int fd : {tcp_fd_, app_fd_, pump_fd_, stop_fd_}) {
    if (fd >= 0) close(fd);
  }
}

bool TlsTunnelClient::Connect(const std::string& ip, uint16_t port, const Options& options) {
  tcp_fd_ = ConnectTcp(ip, port, options.local_ip);
  if (tcp_fd_ < 0) {
    error_ = "connect failed";
    return false;
  }
  PrepareRelaySocket(tcp_fd_);
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx_, options.min_version);
  SSL_CTX_set_max_proto_version(ctx_, options.max_version);
  if (!options.ciphers.empty()) SSL_CTX_set_cipher_list(ctx_, options.ciphers.c_str());
  // Without verification the self-signed certificate of the relay does not fail the handshake.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  ssl_ = SSL_new(ctx_);
  SetTlsSocket(ssl_, tcp_fd_);
  SSL_set_connect_state(ssl_);
  // On failure ctx_, ssl_ and tcp_fd_ stay set, and the destructor releases them.
  if (!TlsHandshake(ssl_, options.handshake_limit, -1, &error_)) return false;
  // The get1 call takes its own reference, released by X509_free in the destructor.
  peer_ = SSL_get1_peer_certificate(ssl_);
  return true;
}

std::string TlsTunnelClient::peer_common_name() const {
  char cn[256] = "";
  if (peer_ != nullptr) {
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer_), NID_commonName, cn, sizeof cn);
  }
  return cn;
}

// Needs ssl_, so call it only after Connect has made it.
std::string TlsTunnelClient::version() const { return SSL_get_version(ssl_); }

// Call only after a successful Connect, because the pump works on ssl_. The returned end is the
// test's until CloseTunnel.
int TlsTunnelClient::StartTunnel() {
  int pair[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  app_fd_ = pair[0];
  pump_fd_ = pair[1];
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  pump_ = std::thread([this] {
    // Returns once the plain side is closed by CloseTunnel or the destructor signals stop_fd_.
    TlsRelayPump(ssl_, pump_fd_, {stop_fd_}).Run();
    // As a tunnel would: each side sees the end of the other.
    SSL_shutdown(ssl_);
    shutdown(tcp_fd_, SHUT_RDWR);
    shutdown(pump_fd_, SHUT_RDWR);
  });
  return app_fd_;
}

void TlsTunnelClient::CloseTunnel() {
  if (app_fd_ >= 0) close(app_fd_);
  // Set to -1 so the destructor does not close it a second time.
  app_fd_ = -1;
  if (pump_.joinable()) pump_.join();
}

PipedChild::PipedChild(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Made before the fork: the child of a threaded program may not allocate.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = fork();
  if (pid_ == 0) {
    // dup2 leaves the copies on 0, 1 and 2 without close-on-exec, so only they survive execvp;
    // every pipe end opened with O_CLOEXEC is closed.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(null_fd, 2);
    execvp(args[0], args.data());
    // Reached only when execvp fails, and _exit skips the atexit handlers and stdio buffers copied
    // from the parent.
    _exit(127);
  }
  if (null_fd >= 0) close(null_fd);
  // The parent drops the child's ends, so the child sees end of input once in_ is closed and the
  // parent sees end of output once the child exits.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

void PipedChild::CloseStdin() {
  if (in_ >= 0) close(in_);
  // Setting -1 makes a second call, including the destructor's, do nothing.
  in_ = -1;
}

PipedChild::~PipedChild() {
  CloseStdin();
  if (out_ >= 0) close(out_);
  // pid_ is -1 when fork failed, leaving no child to end.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Waits up to 200 checks 10 ms apart, about 2 s, for the child to exit on SIGTERM before
  // SIGKILL. The final blocking waitpid collects it so no zombie is left.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace kavu::relay::testing

#include "relay/tcp_rdp_thrd.h"

#include <netdb.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/base/debug_log.h"
#include "relay/self_signed_cert.h"

namespace kavu::relay {

namespace {

// Closes a socket unless released.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) close(fd);
  }
  int Release() { return std::exchange(fd, -1); }
};

}  // namespace

TTCPRDPThrd::TTCPRDPThrd(int accepted_fd, const RelayContext& context)
    : tls_fd_(accepted_fd), context_(context) {}

TTCPRDPThrd::~TTCPRDPThrd() {
  if (ssl_ != nullptr) {
    // One close_notify if the socket takes it at once; errors are of no interest now.
    if (handshake_done_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  SSL_CTX_free(ssl_ctx_);
  ERR_clear_error();
  if (tls_fd_ >= 0) close(tls_fd_);
}

void TTCPRDPThrd::Log(const std::string& message) const {
  if (context_.log != nullptr) context_.log->Write(message);
}

bool TTCPRDPThrd::MakeTlsSession(std::string* error) {
  std::string machine = context_.machine_name ? context_.machine_name() : std::string();
  std::string host = CertificateHostName(*context_.registry, machine);
  UniqueKey key = context_.keys != nullptr ? context_.keys->Take() : GenerateRelayKey();
  std::string cert_der, key_der;
  if (!MakeSelfSignedCert(host, key.get(), std::time(nullptr), &cert_der, &key_der)) {
    *error = "Certificate for " + host + " could not be made - " + TlsErrorText("no key");
    return false;
  }
  ssl_ctx_ = SSL_CTX_new(TLS_server_method());
  if (ssl_ctx_ == nullptr) {
    *error = "SSL/TLS context could not be made - " + TlsErrorText();
    return false;
  }
  // TLS 1.2 at least, no anonymous or unencrypted suites, no renegotiation.
  SSL_CTX_set_min_proto_version(ssl_ctx_, TLS1_2_VERSION);
  SSL_CTX_set_options(ssl_ctx_, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  bool ok =
      SSL_CTX_set_cipher_list(ssl_ctx_, "DEFAULT:!aNULL:!eNULL") == 1 &&
      SSL_CTX_use_certificate_ASN1(ssl_ctx_, static_cast<int>(cert_der.size()),
                                   reinterpret_cast<const unsigned char*>(cert_der.data())) == 1 &&
      SSL_CTX_use_PrivateKey_ASN1(EVP_PKEY_RSA, ssl_ctx_,
                                  reinterpret_cast<const unsigned char*>(key_der.data()),
                                  static_cast<long>(key_der.size())) == 1 &&
      SSL_CTX_check_private_key(ssl_ctx_) == 1;
  if (ok) ssl_ = SSL_new(ssl_ctx_);
  if (!ok || ssl_ == nullptr || !SetTlsSocket(ssl_, tls_fd_)) {
    *error = "Certificate for " + host + " could not be used - " + TlsErrorText();
    return false;
  }
  SSL_set_accept_state(ssl_);
  return true;
}

bool TTCPRDPThrd::Handshake() {
  std::string error;
  if (!PrepareRelaySocket(tls_fd_)) {
    Log(std::string("Accepted connection could not be set up - ") + std::strerror(errno));
    return false;
  }
  // The key is taken only once the client has spoken, so that connections that never start
  // a handshake (probes, scanners, silent clients) cost no key.
  auto deadline = std::chrono::steady_clock::now() + context_.handshake_timeout;
  if (!WaitForClientHello(deadline, &error)) {
    Log("SSL/TLS handshake failed with error - " + error);
    return false;
  }
  if (!MakeTlsSession(&error)) {
    Log(error);
    return false;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (!TlsHandshake(ssl_, std::max(left, std::chrono::milliseconds(1)), context_.stop_fd, &error)) {
    Log("SSL/TLS handshake failed with error - " + error);
    return false;
  }
  handshake_done_ = true;
  return true;
}

bool TTCPRDPThrd::WaitForClientHello(std::chrono::steady_clock::time_point deadline,
                                     std::string* error) const {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *error = "handshake timed out";
      return false;
    }
    pollfd p[2] = {{tls_fd_, POLLIN, 0}, {context_.stop_fd, POLLIN, 0}};
    int n = poll(p, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      return false;
    }
    if ((p[1].revents & POLLIN) != 0) {
      *error = "stopped";
      return false;
    }
    if (n == 0) continue;
    char byte;
    ssize_t r = recv(tls_fd_, &byte, 1, MSG_PEEK);
    if (r > 0) return true;
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    *error = r == 0 ? "connection closed by peer" : std::strerror(errno);
    return false;
  }
}

int TTCPRDPThrd::ConnectRdp(const RdpTarget& target, std::string* error) const {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(target.ip.c_str(), target.port.c_str(), &hints, &found); rc != 0) {
    *error = gai_strerror(rc);
    return -1;
  }
  FdGuard fd{socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0 || !PrepareRelaySocket(fd.fd)) {
    *error = std::strerror(errno);
    freeaddrinfo(found);
    return -1;
  }
  int rc = connect(fd.fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    *error = std::strerror(errno);
    return -1;
  }
  if (rc != 0) {
    // The kernel's own connect time-out bounds this; a stop ends it sooner.
    for (;;) {
      pollfd p[2] = {{fd.fd, POLLOUT, 0}, {context_.stop_fd, POLLIN, 0}};
      int n = poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = std::strerror(errno);
        return -1;
      }
      if ((p[1].revents & POLLIN) != 0) {
        *error = "service stopping";
        return -1;
      }
      break;
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) {
      *error = std::strerror(so_error);
      return -1;
    }
  }
  return fd.Release();
}

void TTCPRDPThrd::WaitForTlsData() const {
  // Without an RDP connection the client's first data (or its going away) ends the connection.
  for (;;) {
    if (SSL_pending(ssl_) > 0) return;
    pollfd p[2] = {{tls_fd_, POLLIN, 0}, {context_.stop_fd, POLLIN, 0}};
    int n = poll(p, 2, static_cast<int>(context_.pump_timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n != 0) return;
  }
}

void TTCPRDPThrd::Execute() {
  RdpTarget target = ReadRdpTarget(*context_.registry);
  Log("LoopbackIP    = " + target.ip);
  Log("LoopbackPort  = " + target.port);
  if (!target.relaying()) return;
  std::string error;
  FdGuard rdp{ConnectRdp(target, &error)};
  if (rdp.fd < 0) {
    Log("Connection to LoopbackIP:LoopbackPort failed with error - " + error);
  } else {
    Log("Connection to LoopbackIP:LoopbackPort ok");
  }
  Log("Enter comms loop");
  if (rdp.fd >= 0) {
    TlsRelayPump pump(ssl_, rdp.fd, {context_.stop_fd, context_.pump_timeout});
    const RelayCopyResult& r = pump.Run();
    platform::DebugLog("relay", "connection ended (" + std::to_string(static_cast<int>(r.end)) +
                                    ") " + r.error + ": " + std::to_string(r.tls_to_plain) +
                                    " bytes to RDP, " + std::to_string(r.plain_to_tls) +
                                    " bytes to the client");
  } else {
    WaitForTlsData();
  }
  Log("Exit comms loop");
}

}  // namespace kavu::relay

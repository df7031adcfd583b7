/*
 * A test TLS server for relay clients. The constructor makes P-256 keys, a CA and a leaf
 * certificate, writes the PEM to trust into its own TempDir, and starts a thread that accepts one
 * connection at a time. Each connection's first line, up to LF or NUL, is recorded with the bytes
 * sent along with it. The line is then answered as a secret check, a farm command or a tunnel
 * target, according to the mode.
 */
#include "tests/support/tls_endpoint.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "platform/base/hex.h"
#include "platform/net/tcp_connector.h"
#include "tests/support/fake_resolver.h"

namespace kavu::testing {

namespace {

using namespace std::chrono_literals;

// Deleters so that keys and certificates made below are freed on every path, including the throws.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `cn` over `key`, signed by `issuer_key` (itself when no issuer is given).
Cert MakeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
              const std::vector<std::string>& alt_names, long serial) {
  Cert cert(X509_new());
  // Version value 2 is X.509 v3, which the extensions added below need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour before now to one day after it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  if (ca) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  std::string sans;
  // Example: {"a", "b"} becomes "DNS:a,DNS:b"; with no names, no extension is added.
  for (const std::string& n : alt_names) sans += (sans.empty() ? "DNS:" : ",DNS:") + n;
  if (!sans.empty()) AddExtension(cert.get(), signer, NID_subject_alt_name, sans);
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign a test certificate");
  }
  return cert;
}

void WritePem(const std::filesystem::path& file, X509* cert) {
  FILE* f = std::fopen(file.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + file.string());
  PEM_write_X509(f, cert);
  std::fclose(f);
}

std::string Sha256Hex(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  X509_digest(cert, EVP_sha256(), digest, &size);
  // The SHA-256 of the certificate's DER form, as 64 lower-case hex digits.
  return platform::HexFromBytes(std::span<const uint8_t>(digest, size), platform::HexCase::kLower);
}

// Waits up to `limit` for bytes; 0 on time-out, close or error.
int ReadSome(SSL* ssl, int fd, char* buffer, int size, std::chrono::milliseconds limit) {
  // Decrypted bytes OpenSSL already holds do not show on the socket, so poll only when none are
  // pending.
  if (SSL_pending(ssl) == 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return 0;
  }
  int n = SSL_read(ssl, buffer, size);
  // Close, error and time-out all give 0, so a loop on this stops at the first quiet interval.
  return n > 0 ? n : 0;
}

// Bytes read, 0 when none came within `limit`, -1 when the client ended or the read failed.
int ReadOrEnd(SSL* ssl, int fd, char* buffer, int size, std::chrono::milliseconds limit) {
  if (SSL_pending(ssl) == 0) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (ready == 0) return 0;
    if (ready < 0) return -1;
  }
  int n = SSL_read(ssl, buffer, size);
  // Unlike ReadSome, a failed poll or SSL_read is told apart from a quiet interval.
  return n > 0 ? n : -1;
}

void WriteAll(SSL* ssl, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

TlsEndpoint::TlsEndpoint(Options options) : options_(std::move(options)) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key key(EVP_EC_gen("P-256"));
  if (!ca_key || !key) throw std::runtime_error("cannot make test keys");
  Cert ca = MakeCert("Kavu Test CA", ca_key.get(), nullptr, ca_key.get(), true, {}, 1);
  Cert cert = options_.self_signed ? MakeCert(options_.common_name, key.get(), nullptr, key.get(),
                                              false, options_.alt_names, 2)
                                   : MakeCert(options_.common_name, key.get(), ca.get(),
                                              ca_key.get(), false, options_.alt_names, 2);
  // Clients trust this file: the leaf itself when self-signed, otherwise the CA.
  WritePem(ca_file(), options_.self_signed ? cert.get() : ca.get());
  cert_sha256_ = Sha256Hex(cert.get());

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("cannot set up the endpoint's TLS");
  }
  ctx_ = ctx;
  // Port 0 lets the system choose and port() reports it; when binding fails no thread starts and
  // ok() is false.
  listener_ = platform::TcpListener::Bind(options_.address, 0);
  if (listener_) thread_ = std::thread([this] { Serve(); });
}

TlsEndpoint::~TlsEndpoint() {
  stop_ = true;
  // Shutdown wakes Accept; the context is freed only after the join because Handle may still be
  // using it.
  if (listener_) listener_->Shutdown();
  if (thread_.joinable()) thread_.join();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::vector<std::string> TlsEndpoint::received() const {
  // Handle appends from the serving thread, so the copy is taken under the lock.
  std::lock_guard lock(mutex_);
  return received_;
}

void TlsEndpoint::Serve() {
  // A client that has gone must not end the test process through a write of this thread.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // Accept waits at most 100 ms so a stop is noticed; Handle runs inline, so a second client waits
  // until the first ends.
  while (!stop_) {
    std::optional<platform::TcpStream> stream = listener_->Accept(100ms);
    if (stream) Handle(std::move(*stream));
  }
}

void TlsEndpoint::Handle(platform::TcpStream stream) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, stream.fd());
  // Five-second socket timeouts make a stalled handshake, read or write fail instead of holding
  // the only serving thread.
  timeval tv{5, 0};
  ::setsockopt(stream.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(stream.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // A failed handshake is neither counted nor recorded.
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    ERR_clear_error();
    return;
  }
  ++handshakes_;
  // The first line ends at LF (relay check, farm command) or NUL (tunnel target); bytes that
  // came with it in the same write are kept too, so that tests see every byte sent.
  std::string got;
  char buffer[16384];
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The two-character view is needed so the NUL is part of the set; a plain literal would end at
  // it.
  while (got.find_first_of(std::string_view("\n\0", 2)) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline && !stop_) {
    int n = ReadOrEnd(ssl, stream.fd(), buffer, sizeof buffer, 100ms);
    if (n < 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  while (int n = ReadSome(ssl, stream.fd(), buffer, sizeof buffer, 20ms)) got.append(buffer, n);
  {
    std::lock_guard lock(mutex_);
    received_.push_back(got);
  }

  // Without a terminator end is npos, and line is everything that came.
  size_t end = got.find_first_of(std::string_view("\n\0", 2));
  std::string line = got.substr(0, end);
  const bool secret_ok = options_.mode != Mode::kRefuseSecret;
  if (got.empty()) {
    // The client went away without a line.
  } else if (options_.mode == Mode::kSilent) {
    // Holds the connection open until the client gives up or the endpoint stops.
    while (!stop_ && ReadOrEnd(ssl, stream.fd(), buffer, sizeof buffer, 100ms) >= 0) {
    }
  } else if (line.starts_with('^')) {
    // Example: "^abc\n" with secret "abc" answers "1\n"; in kRefuseSecret mode every check answers
    // "0\n".
    WriteAll(ssl, secret_ok && line.substr(1) == options_.secret ? "1\n" : "0\n");
  } else if (line.starts_with('+')) {
    size_t bar = line.find('|');
    // The secret is the text between '+' and '|'; bar was found inside line, so it lies before
    // end.
    std::string secret = line.substr(1, bar == std::string::npos ? 0 : bar - 1);
    if (bar == std::string::npos || !secret_ok || secret != options_.secret) {
      WriteAll(ssl, std::string("*ERR_INVALID_SHARED_KEY*") + '\0');
    } else {
      // The command as the client gave it, its own line end (the byte before the endpoint's
      // LF) included.
      std::string command = got.substr(bar + 1, end - bar - 1);
      if (got.size() > end + 1 && got[end + 1] == '\n') command += '\n';
      // Without a farm function the reply is empty and nothing is written.
      std::string reply = options_.farm ? options_.farm(command) : std::string();
      // kCutShort keeps the first half, rounding down: a 9-byte reply sends 4.
      if (options_.mode == Mode::kCutShort) reply.resize(reply.size() / 2);
      WriteAll(ssl, reply);
    }
  } else if (end != std::string::npos && got[end] == '\0') {
    std::string server = line.substr(0, line.find(':'));
    auto target = options_.targets.find(server);
    // A refused, unknown or unreachable target gets no answer; the connection is simply closed
    // below.
    if (options_.mode != Mode::kRefuseTarget && target != options_.targets.end()) {
      FakeResolver resolver;
      size_t colon = target->second.rfind(':');
      std::optional<platform::TcpStream> out = platform::TcpConnect(
          target->second.substr(0, colon),
          static_cast<uint16_t>(std::stoi(target->second.substr(colon + 1))), 2s, resolver);
      if (out) {
        // Bytes that came after the NUL in the first reads go to the target before relaying
        // starts.
        std::string rest = got.substr(end + 1);
        if (!rest.empty()) out->WriteAll(rest, 2s);
        // Bytes both ways until either side ends.
        while (!stop_) {
          pollfd p[2] = {{stream.fd(), POLLIN, 0}, {out->fd(), POLLIN, 0}};
          // Pending decrypted bytes skip the wait; otherwise an idle 100 ms loops back to check
          // stop_.
          if (SSL_pending(ssl) == 0 && ::poll(p, 2, 100) == 0) continue;
          if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP))) {
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0 || !out->WriteAll(std::string_view(buffer, n), 2s).ok()) break;
          }
          if (p[1].revents & (POLLIN | POLLHUP)) {
            platform::IoResult r = out->ReadSome(buffer, sizeof buffer, 0ms);
            if (!r.ok()) break;
            WriteAll(ssl, std::string_view(buffer, r.bytes));
          }
        }
      }
    }
  }
  // The error queue is cleared so this connection's errors do not surface in a later one on this
  // thread.
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
}

}  // namespace kavu::testing

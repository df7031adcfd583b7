/*
 * Opens a TLS client connection to a relay and reads line replies from it. Open makes the TCP
 * connection and a TLS 1.2+ context, loads trust stores with verification deferred, and runs a
 * non-blocking handshake bounded by the connect time-out. It then judges the certificate in a
 * fixed order: pin or verified chain, then host name, then common name. Writes and teardown run
 * under a SIGPIPE guard, and ReadReply assembles a reply from polled reads under a deadline, a
 * failed-read count and a size cap.
 */
#include "shared/relay_tls_connection.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "platform/base/hex.h"
#include "platform/base/text.h"
#include "platform/net/hosts_resolver.h"
#include "platform/net/tcp_connector.h"
#include "shared/tls_relay_copy.h"

namespace kavu {

namespace {

// Frees the reference that SSL_get1_peer_certificate hands out.
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

// "AB:cd..." or "abcd..." as bare lower-case hex.
std::string NormalizePin(std::string_view pin) {
  std::string out;
  for (unsigned char c : pin) {
    if (c == ':' || std::isspace(c)) continue;
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

// The digest covers the whole certificate; an empty pin never matches.
bool MatchesPin(X509* cert, std::string_view pin) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &size) != 1) return false;
  const std::string hex =
      platform::HexFromBytes(std::span<const uint8_t>(digest, size), platform::HexCase::kLower);
  return !pin.empty() && hex == NormalizePin(pin);
}

// Numeric addresses are checked against IP entries, other names against DNS names without
// partial-label wildcards.
bool NamesHost(X509* cert, const std::string& address) {
  if (platform::IsNumericAddress(address)) {
    return X509_check_ip_asc(cert, address.c_str(), 0) == 1;
  }
  return X509_check_host(cert, address.data(), address.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                         nullptr) == 1;
}

// 1500 ms becomes 1 s and 500000 µs for both directions; setsockopt failures are ignored.
void SetTimeouts(int fd, std::chrono::milliseconds wait) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// OpenSSL writes to the socket with write(), which raises SIGPIPE when the relay has gone. The
// signal is held back on this thread while a guard lives, and one it raised is taken, so the
// write just fails.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // If a SIGPIPE was already pending, the destructor leaves it alone, so only one raised while
    // the guard lived is taken.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      timespec none{0, 0};
      // A zero time-out takes any pending SIGPIPE without waiting, before the old mask is
      // restored.
      while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

// Reads the first common name entry, converts it to UTF-8 and trims spaces only. A name made only
// of spaces gives an empty string, not nullopt.
std::optional<std::string> CommonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return std::nullopt;
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  int size = ASN1_STRING_to_UTF8(&utf8, data);
  if (size < 0) return std::nullopt;
  std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(size));
  OPENSSL_free(utf8);
  auto first = name.find_first_not_of(' ');
  auto last = name.find_last_not_of(' ');
  return first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
}

RelayTlsConnection::OpenResult RelayTlsConnection::Open(const std::string& address, uint16_t port,
                                                        const FarmClientSettings& settings,
                                                        const platform::Resolver& resolver,
                                                        std::unique_ptr<RelayTlsConnection>* out,
                                                        std::string* why) {
  std::optional<platform::TcpStream> stream = platform::TcpConnect(
      address, port, settings.connect_timeout, resolver, settings.local_address);
  if (!stream) {
    *why = "TCP connection failed";
    return OpenResult::kConnectFailed;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    *why = "no TLS context";
    return OpenResult::kConnectFailed;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The system store comes from the given file, or from the default paths when none is given.
  bool have_store =
      settings.system_ca_file.empty()
          ? SSL_CTX_set_default_verify_paths(ctx) == 1
          : SSL_CTX_load_verify_locations(ctx, settings.system_ca_file.c_str(), nullptr) == 1;
  if (!settings.relay_ca_file.empty()) {
    // A CA file that cannot be read trusts nothing more; the store still may.
    have_store = SSL_CTX_load_verify_locations(ctx, settings.relay_ca_file.c_str(), nullptr) == 1 ||
                 have_store;
  }
  // Drops errors queued by failed loads so they do not show up in later error reports.
  ERR_clear_error();
  // The handshake records the chain's verdict; it is judged below with the pin and the names,
  // before any byte of the line goes out.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx);
  // Made before the `ssl` check, so its destructor frees the context on that failure path too.
  std::unique_ptr<RelayTlsConnection> conn(new RelayTlsConnection(std::move(*stream), ctx, ssl));
  if (ssl == nullptr) {
    *why = "no TLS session";
    return OpenResult::kConnectFailed;
  }
  const int fd = conn->stream_.fd();
  SetTimeouts(fd, settings.connect_timeout);
  // SNI is sent only for names, not numeric addresses.
  if (!platform::IsNumericAddress(address)) SSL_set_tlsext_host_name(ssl, address.c_str());
  SSL_set_fd(ssl, fd);
  SSL_set_connect_state(ssl);
  // The connect time-out bounds the whole handshake, not each read of it: the socket does not
  // block while it runs.
  const int flags = fcntl(fd, F_GETFL);
  bool shaken = false;
  std::string error;
  // If the flags cannot be read, set or restored, `shaken` stays false and the handshake counts as
  // failed.
  if (flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
    SigpipeGuard guard;
    shaken = TlsHandshake(ssl, settings.connect_timeout, -1, &error);
    shaken = fcntl(fd, F_SETFL, flags) == 0 && shaken;
  }
  if (!shaken) {
    *why = "TLS handshake failed" + (error.empty() ? std::string() : " - " + error);
    ERR_clear_error();
    return OpenResult::kConnectFailed;
  }
  std::unique_ptr<X509, X509Deleter> cert(SSL_get1_peer_certificate(ssl));
  if (!cert) {
    *why = "the relay showed no certificate";
    return OpenResult::kCertRefused;
  }
  bool pinned = MatchesPin(cert.get(), settings.relay_pin_sha256);
  // A matching pin is enough even when the chain failed, for example on a self-signed certificate.
  // Without a pin match, a store must have loaded and the chain must verify.
  if (!pinned && !(have_store && SSL_get_verify_result(ssl) == X509_V_OK)) {
    *why = std::string("certificate not trusted: ") +
           X509_verify_cert_error_string(SSL_get_verify_result(ssl));
    return OpenResult::kCertRefused;
  }
  if (!NamesHost(cert.get(), address)) {
    *why = "certificate does not name " + address;
    return OpenResult::kCertRefused;
  }
  std::optional<std::string> cn = CommonName(cert.get());
  // Both this check and NamesHost must pass; "Relay1" matches "RELAY1".
  if (!cn || platform::ToUpperAscii(*cn) != platform::ToUpperAscii(address)) {
    *why = "certificate common name " + cn.value_or("(none)") + " is not " + address;
    return OpenResult::kCertRefused;
  }
  *out = std::move(conn);
  return OpenResult::kOk;
}

RelayTlsConnection::~RelayTlsConnection() {
  // SSL_shutdown may write a close notice to a relay that is already gone.
  SigpipeGuard guard;
  if (ssl_ != nullptr) {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  SSL_CTX_free(ctx_);
  ERR_clear_error();
}

bool RelayTlsConnection::WriteAll(std::string_view data) {
  SigpipeGuard guard;
  size_t done = 0;
  while (done < data.size()) {
    // Chunks of at most 1048576 bytes keep the length within int. A failed chunk returns false
    // even though earlier chunks may already have gone out.
    int n = SSL_write(ssl_, data.data() + done,
                      static_cast<int>(std::min<size_t>(data.size() - done, 1 << 20)));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int RelayTlsConnection::ReadWithin(char* buffer, int size, std::chrono::milliseconds wait) {
  // Bytes that OpenSSL has already decrypted are read without polling; a poll time-out or error
  // gives 0.
  if (SSL_pending(ssl_) == 0) {
    pollfd p{stream_.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return 0;
  }
  // A record that arrives in part must not hold the read past the wait.
  SetTimeouts(stream_.fd(), wait);
  int n = SSL_read(ssl_, buffer, size);
  if (n <= 0) {
    ERR_clear_error();
    return 0;
  }
  return n;
}

std::string RelayTlsConnection::ReadReply(const FarmClientSettings& settings, bool* over_bound) {
  *over_bound = false;
  std::string reply;
  char buffer[16384];
  int failed = 0;
  // Besides the rule of failed reads, the reply time-out bounds the whole reply.
  const auto deadline = std::chrono::steady_clock::now() + settings.reply_timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *over_bound = true;
      return reply;
    }
    // Each read waits for the shorter of the read wait and the time left.
    int n = ReadWithin(buffer, sizeof buffer, std::min(settings.relay_read_wait, left));
    if (n == 0) {
      // Good bytes never reset the count.
      if (++failed >= settings.relay_failed_reads) return reply;
      std::this_thread::sleep_for(settings.relay_failure_pause);
      continue;
    }
    // The terminator and any bytes after it in this buffer are dropped.
    const char* end =
        std::find_if(buffer, buffer + n, [](char c) { return c == '\n' || c == '\0'; });
    size_t take = static_cast<size_t>(end - buffer);
    // With a cap of 100, 90 bytes held and 20 more arriving, the 90 bytes are returned with
    // `over_bound` set.
    if (reply.size() + take > settings.max_reply_bytes) {
      *over_bound = true;
      return reply;
    }
    reply.append(buffer, take);
    // Without a terminator in this buffer, the loop keeps reading.
    if (end != buffer + n) return reply;
  }
}

}  // namespace kavu

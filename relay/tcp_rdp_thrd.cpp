/*
 * Serves one client whose ClientHello has arrived. It builds a TLS server session over the
 * accepted socket with a newly made self-signed certificate, runs the handshake within a deadline
 * counted from acceptance, and then relays between the client and a plain TCP connection to the
 * RDP target. Handshake has to succeed before Execute, which uses the session stored in ssl_. The
 * context's stop_fd reaches every wait here, so a stopping service ends them.
 */
#include "relay/tcp_rdp_thrd.h"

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
#include "platform/base/number.h"
#include "platform/net/hosts_resolver.h"
#include "platform/net/tcp_connector.h"
#include "relay/self_signed_cert.h"

namespace kavu::relay {

namespace {

// How long the relay waits for the RDP server to take the connection.
constexpr std::chrono::seconds kRdpConnectTimeout{30};

// A numeric resolver that knows no names beyond the system's.
class SystemResolver final : public platform::Resolver {
 public:
  // A numeric address comes back unchanged without a lookup; any other name goes to the system
  // resolver.
  std::optional<std::string> Resolve(std::string_view name) const override {
    if (platform::IsNumericAddress(name)) return std::string(name);
    return platform::ResolveWithSystem(name);
  }
};

// Refused and timed-out connects are logged with the system's text for ECONNREFUSED and ETIMEDOUT.
std::string ConnectErrorText(platform::ConnectError error) {
  switch (error) {
    case platform::ConnectError::kUnknownHost:
      return "unknown host";
    case platform::ConnectError::kSocket:
      return "no socket";
    case platform::ConnectError::kRefused:
      return std::strerror(ECONNREFUSED);
    case platform::ConnectError::kTimeout:
      return std::strerror(ETIMEDOUT);
    case platform::ConnectError::kStopped:
      return "service stopping";
    default:
      return "connection failed";
  }
}

}  // namespace

TTCPRDPThrd::TTCPRDPThrd(platform::TcpStream accepted, const RelayContext& context,
                         std::chrono::steady_clock::time_point accepted_at, size_t key_rank)
    : tls_(std::move(accepted)),
      context_(context),
      accepted_at_(accepted_at),
      key_rank_(key_rank) {}

// ssl_ is null when session setup failed before SSL_new.
TTCPRDPThrd::~TTCPRDPThrd() {
  if (ssl_ != nullptr) {
    // One close_notify if the socket takes it at once; errors are of no interest now.
    if (handshake_done_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  SSL_CTX_free(ssl_ctx_);
  ERR_clear_error();
}

void TTCPRDPThrd::Log(const std::string& message) const {
  if (context_.log != nullptr) context_.log->Write(message);
}

bool TTCPRDPThrd::Abandoned() const {
  // A zero timeout makes this a check, not a wait. It is true when the client has hung up or the
  // stop eventfd is readable; without a stop fd, only the client is checked.
  pollfd p[2] = {{tls_.fd(), POLLRDHUP, 0}, {context_.stop_fd, POLLIN, 0}};
  return poll(p, context_.stop_fd >= 0 ? 2 : 1, 0) > 0;
}

bool TTCPRDPThrd::MakeTlsSession(std::chrono::steady_clock::time_point deadline,
                                 std::string* error) {
  std::string machine = context_.machine_name ? context_.machine_name() : std::string();
  std::string host = CertificateHostName(*context_.registry, machine);
  // A client that went away while it waited for its turn costs no key.
  UniqueKey key = context_.keys != nullptr
                      ? context_.keys->Take(key_rank_, deadline, [this] { return Abandoned(); })
                      : GenerateRelayKey();
  // A null key has three causes, checked in this order: the client left, the deadline passed, or
  // generation failed. The last case falls through to MakeSelfSignedCert, which fails on the null
  // key.
  if (!key && Abandoned()) {
    *error = "SSL/TLS handshake failed with error - connection closed by peer";
    return false;
  }
  if (!key && std::chrono::steady_clock::now() >= deadline) {
    *error = "SSL/TLS handshake failed with error - handshake timed out";
    return false;
  }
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
  // The certificate and key are loaded from the DER just made, and SSL_CTX_check_private_key
  // confirms that they match; SSL_new runs only if all of this succeeded.
  bool ok =
      SSL_CTX_set_cipher_list(ssl_ctx_, "DEFAULT:!aNULL:!eNULL") == 1 &&
      SSL_CTX_use_certificate_ASN1(ssl_ctx_, static_cast<int>(cert_der.size()),
                                   reinterpret_cast<const unsigned char*>(cert_der.data())) == 1 &&
      SSL_CTX_use_PrivateKey_ASN1(EVP_PKEY_RSA, ssl_ctx_,
                                  reinterpret_cast<const unsigned char*>(key_der.data()),
                                  static_cast<long>(key_der.size())) == 1 &&
      SSL_CTX_check_private_key(ssl_ctx_) == 1;
  if (ok) ssl_ = SSL_new(ssl_ctx_);
  if (!ok || ssl_ == nullptr || !SetTlsSocket(ssl_, tls_.fd())) {
    *error = "Certificate for " + host + " could not be used - " + TlsErrorText();
    return false;
  }
  SSL_set_accept_state(ssl_);
  return true;
}

bool TTCPRDPThrd::Handshake() {
  std::string error;
  if (!PrepareRelaySocket(tls_.fd())) {
    Log(std::string("Accepted connection could not be set up - ") + std::strerror(errno));
    return false;
  }
  // The deadline counts from acceptance, so time spent waiting for the ClientHello and for a key
  // comes out of the handshake's share.
  auto deadline = accepted_at_ + context_.handshake_timeout;
  if (!MakeTlsSession(deadline, &error)) {
    Log(error);
    return false;
  }
  // The remainder is at least 1 ms. With a 30 s timeout of which 29.9996 s are gone, it truncates
  // to 0 and becomes 1; a deadline already passed, negative here, also becomes 1.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (!TlsHandshake(ssl_, std::max(left, std::chrono::milliseconds(1)), context_.stop_fd, &error)) {
    Log("SSL/TLS handshake failed with error - " + error);
    return false;
  }
  handshake_done_ = true;
  return true;
}

std::optional<platform::TcpStream> TTCPRDPThrd::ConnectRdp(const RdpTarget& target,
                                                           std::string* error) const {
  // The port text must parse as a uint16_t; otherwise no connection is tried.
  std::optional<uint16_t> port = platform::ParseNumber<uint16_t>(target.port);
  if (!port) {
    *error = "not a port number";
    return std::nullopt;
  }
  platform::ConnectError why = platform::ConnectError::kNone;
  // The connect gives up after kRdpConnectTimeout, or sooner when stop_fd signals, and reports the
  // cause in `why`.
  std::optional<platform::TcpStream> rdp =
      platform::TcpConnect(context_.addresses, target.ip, *port, kRdpConnectTimeout,
                           SystemResolver(), &why, context_.stop_fd);
  if (!rdp) {
    *error = ConnectErrorText(why);
    return std::nullopt;
  }
  if (!PrepareRelaySocket(rdp->fd())) {
    *error = std::strerror(errno);
    return std::nullopt;
  }
  return rdp;
}

void TTCPRDPThrd::WaitForTlsData() const {
  // Without an RDP connection the client's first data (or its going away) ends the connection.
  for (;;) {
    // Bytes OpenSSL has already decrypted and buffered would not show up in poll, so they are
    // checked first.
    if (SSL_pending(ssl_) > 0) return;
    pollfd p[2] = {{tls_.fd(), POLLIN, 0}, {context_.stop_fd, POLLIN, 0}};
    int n = poll(p, 2, static_cast<int>(context_.pump_timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    // Any event on either descriptor, or a poll error other than EINTR, ends the wait. A timeout
    // (n == 0) only polls again, so a silent client holds this thread until it speaks, leaves or
    // the service stops.
    if (n != 0) return;
  }
}

void TTCPRDPThrd::Execute() {
  // The target is read for each connection, so a changed registry value applies to the next
  // client.
  RdpTarget target = ReadRdpTarget(*context_.registry);
  Log("LoopbackIP    = " + target.ip);
  Log("LoopbackPort  = " + target.port);
  if (!target.relaying()) return;
  std::string error;
  std::optional<platform::TcpStream> rdp = ConnectRdp(target, &error);
  if (!rdp) {
    Log("Connection to LoopbackIP:LoopbackPort failed with error - " + error);
  } else {
    Log("Connection to LoopbackIP:LoopbackPort ok");
  }
  Log("Enter comms loop");
  // When the RDP connect failed, the TLS session stays open until the client sends data or goes
  // away.
  if (rdp) {
    TlsRelayPump pump(ssl_, rdp->fd(), {context_.stop_fd, context_.pump_timeout});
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

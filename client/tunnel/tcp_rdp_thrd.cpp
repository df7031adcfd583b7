/*
 * Runs one tunnelled connection of the control. Execute picks the relay (the launch's, the
 * registry's unless it is ignored, or none) or else the target's own TLS port. Open dials that
 * host directly or through the HTTP proxy and performs the TLS handshake. In relay mode,
 * WriteWhole then sends the NUL-ended target line between two pauses. A TlsRelayPump copies bytes
 * between the local socket and the TLS connection until either side ends. Connect and handshake
 * failures are reported through shared_.Fail, and the stop descriptor can cut short connects,
 * pauses, writes and the pump.
 */
#include "client/tunnel/tcp_rdp_thrd.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>

#include <thread>

#include "client/farm_command_client.h"
#include "client/tunnel/http_proxy.h"
#include "platform/net/tcp_connector.h"
#include "shared/relay_port.h"

namespace kavu::client {

namespace {

// Maps the connector's error kinds to the reason text shown after the failure line; kNone and any
// kind not listed fall to the generic socket error.
std::string ConnectErrorText(platform::ConnectError e) {
  switch (e) {
    case platform::ConnectError::kUnknownHost:
      return "Host not found";
    case platform::ConnectError::kRefused:
      return "Connection refused";
    case platform::ConnectError::kTimeout:
      return "Connection timed out";
    case platform::ConnectError::kStopped:
      return "Stopped";
    default:
      return "Socket error";
  }
}

// Waits `pause` unless the tunnel is told to stop first.
bool Pause(int stop_fd, std::chrono::milliseconds pause) {
  pollfd p{stop_fd, POLLIN, 0};
  // With no stop descriptor the pause just sleeps and counts as done. Otherwise poll returns 0
  // only on timeout, so a readable stop descriptor or a poll error gives false.
  return stop_fd < 0 ? (std::this_thread::sleep_for(pause), true)
                     : poll(&p, 1, static_cast<int>(pause.count())) == 0;
}

}  // namespace

std::string PeerCommonName(SSL* ssl) {
  // Takes its own reference on the peer's certificate and frees it after reading. No certificate,
  // or no common-name entry, leaves the empty string, and a longer name is cut to 255 characters.
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return "";
  char cn[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  X509_free(cert);
  return cn;
}

// settings_ keeps a reference, so the settings passed in must outlive this object; the local
// stream is moved in and owned here.
TTCPRDPThrd::TTCPRDPThrd(platform::TcpStream local, const TunnelSettings& settings,
                         TunnelShared& shared, const RelayLog& log, int stop_fd)
    : local_(std::move(local)), settings_(settings), shared_(shared), log_(log), stop_fd_(stop_fd) {
  Log("TCPRDPThrd created");
  Log("Target server will be " + settings_.target);
}

TTCPRDPThrd::~TTCPRDPThrd() {
  // The SSL object is freed before the context it was made from.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  Log("TTCPRDPThrd destroyed");
}

bool TTCPRDPThrd::Open(const std::string& host, const std::string& port_text,
                       const std::string& connect_failure) {
  // With a proxy, TCP goes to the proxy's host and port, and host:port_text only travel in the
  // CONNECT request. Both ports are still parsed, so a bad target port is caught even when the
  // proxy's is fine.
  const bool proxied = settings_.proxy.set();
  const std::string dial_host = proxied ? settings_.proxy.host : host;
  const std::string& dial_text = proxied ? settings_.proxy.port : port_text;
  const std::optional<uint16_t> port = ParsePort(port_text);
  const std::optional<uint16_t> dial_port = ParsePort(dial_text);
  platform::ConnectError why = platform::ConnectError::kNone;
  std::string error;
  // The error names whichever text failed: the target's port when it is bad, otherwise the
  // proxy's; e.g. relay port 105536 gives "105536 is not a port" before anything is dialled.
  if (!port || !dial_port) {
    // A number past the ports is no port to dial, not one cut down to 16 bits.
    error = (port ? dial_text : port_text) + " is not a port";
  } else {
    // On failure `why` holds the kind of error; the stop descriptor is passed so a stop can end
    // the wait for the connect.
    remote_ = platform::TcpConnect(settings_.address_rule, dial_host, *dial_port,
                                   settings_.connect_timeout, *settings_.resolver, &why, stop_fd_);
    if (!remote_) {
      error = ConnectErrorText(why);
    } else if (proxied &&
               !OpenProxyTunnel(remote_->fd(), settings_.proxy, host, *port, settings_, &error)) {
      // The proxy's refusal text is already in error; dropping the socket sends this case down the
      // single failure path below.
      remote_.reset();
    }
  }
  if (!remote_) {
    Log("Connect failed with error - " + error);
    // The shared error is the caller's line, CRLF, then the reason, e.g. "Connection to <target>
    // failed with error\r\nConnection refused".
    shared_.Fail(connect_failure + "\r\n" + error);
    return false;
  }
  Log("Connect OK");
  Log("SSLDoConnect");
  // The certificate is not refused here: the session window judges its name, and FreeRDP the
  // RDP server's own certificate inside the tunnel. The result is still worked out for the
  // status bar.
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ != nullptr) {
    // TLS 1.2 is the lowest version accepted. The default trust paths are loaded so the verify
    // result reported later is worked out, although it never stops the handshake.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(ctx_);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
  }
  // The socket must be attached to the TLS object and prepared for relaying before the handshake;
  // any failure here, including a missing context or SSL object, is reported as "cannot set up
  // TLS".
  bool ok =
      ssl_ != nullptr && SetTlsSocket(ssl_, remote_->fd()) && PrepareRelaySocket(remote_->fd());
  if (ok) {
    // The server name sent is the relay's or target's, never the proxy's.
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set_connect_state(ssl_);
    // The handshake is bounded by handshake_timeout and ends early on a stop.
    ok = TlsHandshake(ssl_, settings_.handshake_timeout, stop_fd_, &error);
  } else {
    error = TlsErrorText("cannot set up TLS");
  }
  if (!ok) {
    Log("SSLDoConnect failed with error - " + error);
    shared_.Fail("SSL connection not established.  Error reported was\r\n" + error);
    return false;
  }
  Log("SSLDoConnect OK");
  // Only a completed handshake gets here, so the status bar gets the verify result and common name
  // of the relay or server, e.g. 18 and relay.example for the tests' self-signed relay.
  shared_.SetPeer(SSL_get_verify_result(ssl_), PeerCommonName(ssl_));
  return true;
}

bool TTCPRDPThrd::WriteWhole(const std::string& data) {
  // The socket is non-blocking: a write may have to wait for the socket, within the handshake's
  // time.
  const auto deadline = std::chrono::steady_clock::now() + settings_.handshake_timeout;
  for (;;) {
    int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    // Success is only a count equal to the whole size; otherwise the same buffer is offered again
    // after the wait, as OpenSSL needs for a retried write.
    if (n == static_cast<int>(data.size())) return true;
    int error = SSL_get_error(ssl_, n);
    // The error queue is emptied so this failure does not show up in a later TLS call's error.
    ERR_clear_error();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Only want-read or want-write is worth a retry, and only while time is left before the
    // deadline.
    if ((error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) || left.count() <= 0)
      return false;
    // Waits on the remote socket in the direction OpenSSL asked for, and on the stop descriptor
    // when there is one.
    pollfd p[2] = {
        {remote_->fd(), static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0},
        {stop_fd_, POLLIN, 0}};
    // A timeout, a poll error or any event on the stop descriptor fails the write. With no stop
    // descriptor only one entry is polled and p[1].revents stays 0.
    if (poll(p, stop_fd_ < 0 ? 1 : 2, static_cast<int>(left.count())) <= 0 || p[1].revents != 0)
      return false;
  }
}

void TTCPRDPThrd::Execute() {
  // The registry's TLS port is used, else kDefaultSslPort, and a launch value other than -1
  // overrides both; e.g. an empty registry value and tls_port 13389 give "13389".
  std::string tls_port = settings_.registry_tls_port.empty() ? std::string(kDefaultSslPort)
                                                             : settings_.registry_tls_port;
  if (settings_.tls_port != -1) tls_port = std::to_string(settings_.tls_port);

  // Precedence: the launch's relay when both host and port are set, none when the registry is
  // ignored, else the registry's values, which may themselves be empty and so select direct mode.
  auto [relay_host, relay_port] = shared_.Relay();
  if (!relay_host.empty() && !relay_port.empty()) {
    Log("Use relay entries specified in TAVIK file");
  } else if (settings_.ignore_global_registry) {
    Log("Processing TAVIK file, ignoreGlblReg flagged as true");
    relay_host.clear();
    relay_port.clear();
  } else {
    Log("Use local entries from registry");
    relay_host = settings_.registry_relay_address;
    relay_port = settings_.registry_relay_port;
  }
  Log("SSLRelayIP   - " + relay_host);
  Log("SSLRelayPort - " + relay_port);

  bool open = false;
  if (!relay_host.empty() && !relay_port.empty()) {
    Log("Connect to " + relay_host + ":" + relay_port);
    // The chosen relay is written back to the shared state, so a relay taken from the registry is
    // visible there too.
    shared_.SetRelay(relay_host, relay_port);
    open = Open(relay_host, relay_port, "Failed to connect to " + relay_host);
    // The target line goes out only after one pause, and a second pause follows it before the pump
    // starts; a stop during either pause, or a failed open, ends the connection.
    if (open && Pause(stop_fd_, settings_.target_line_pause)) {
      Log("Now send string " + settings_.target + ":3389");
      std::string line = settings_.target + ":3389";
      // The line ends in a NUL byte, so the relay receives e.g. "ts1:3389\0", nine bytes; the port
      // in the line is 3389 whatever the target.
      line.push_back('\0');
      open = WriteWhole(line) && Pause(stop_fd_, settings_.target_line_pause);
    } else {
      open = false;
    }
  } else {
    Log("Normal SSL/TLS connection, ie. non SSL/TLS relay type connection.");
    Log("Connect to " + settings_.target + ":" + tls_port);
    open = Open(settings_.target, tls_port,
                "Connection to " + settings_.target + " failed with error");
  }
  // The pump runs only when the remote side is open and the local socket is prepared; it stops on
  // the stop descriptor or after pump_timeout.
  if (open && PrepareRelaySocket(local_.fd())) {
    TlsRelayPump pump(ssl_, local_.fd(), {stop_fd_, settings_.pump_timeout});
    pump.Run();
  }
  // Cleanup runs on every path: a close notify when a TLS object exists, the error queue emptied,
  // then both sockets closed, which the control sees as the end of its connection.
  if (ssl_ != nullptr) SSL_shutdown(ssl_);
  ERR_clear_error();
  remote_.reset();
  local_.Close();
}

}  // namespace kavu::client

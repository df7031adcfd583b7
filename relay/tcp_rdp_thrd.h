#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/net/tcp_stream.h"
#include "relay/handshake_gate.h"
#include "relay/relay_context.h"
#include "relay/relay_settings.h"

namespace kavu::relay {

// One accepted connection, run on a thread of its own: once the client's whole ClientHello is
// there a new certificate and key for it, the server side of the TLS handshake, then a plain
// connection to the RDP port and the copy loop until either side ends. Nothing of it outlives
// Run.
class TTCPRDPThrd {
 public:
  // `ticket` is the connection's place in context.gate (when there is one).
  TTCPRDPThrd(platform::TcpStream accepted, const RelayContext& context,
              HandshakeGate::Ticket ticket = {});
  ~TTCPRDPThrd();
  TTCPRDPThrd(const TTCPRDPThrd&) = delete;
  TTCPRDPThrd& operator=(const TTCPRDPThrd&) = delete;

  // The certificate and the handshake; false (after a log line) when either fails.
  bool Handshake();
  // The RDP connection and the copy loop; after a successful Handshake.
  void Execute();

 private:
  void Log(const std::string& message) const;
  // Waits, without reading anything, until the client's whole ClientHello has arrived; false
  // with `error` set on time-out, stop, close or bytes that are no ClientHello.
  bool WaitForClientHello(std::chrono::steady_clock::time_point deadline, std::string* error);
  bool MakeTlsSession(std::string* error);
  // The connection to the RDP server, or nullopt with `error` set.
  std::optional<platform::TcpStream> ConnectRdp(const RdpTarget& target, std::string* error) const;
  void WaitForTlsData() const;

  platform::TcpStream tls_;
  const RelayContext& context_;
  HandshakeGate::Ticket ticket_;
  SSL_CTX* ssl_ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool handshake_done_ = false;
};

}  // namespace kavu::relay

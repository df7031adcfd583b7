#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <string>

#include "relay/relay_context.h"
#include "relay/relay_settings.h"

namespace kavu::relay {

// One accepted connection, run on a thread of its own: a new certificate and key for it, the
// server side of the TLS handshake, then a plain connection to the RDP port and the copy loop
// until either side ends. Nothing of it outlives Run.
class TTCPRDPThrd {
 public:
  // Takes ownership of the accepted socket.
  TTCPRDPThrd(int accepted_fd, const RelayContext& context);
  ~TTCPRDPThrd();
  TTCPRDPThrd(const TTCPRDPThrd&) = delete;
  TTCPRDPThrd& operator=(const TTCPRDPThrd&) = delete;

  // The certificate and the handshake; false (after a log line) when either fails.
  bool Handshake();
  // The RDP connection and the copy loop; after a successful Handshake.
  void Execute();

 private:
  void Log(const std::string& message) const;
  // Waits for the client's first bytes; false with `error` set on time-out, stop or close.
  bool WaitForClientHello(std::chrono::steady_clock::time_point deadline, std::string* error) const;
  bool MakeTlsSession(std::string* error);
  // A connected socket to the RDP server, or -1 with `error` set.
  int ConnectRdp(const RdpTarget& target, std::string* error) const;
  void WaitForTlsData() const;

  int tls_fd_;
  const RelayContext& context_;
  SSL_CTX* ssl_ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool handshake_done_ = false;
};

}  // namespace kavu::relay

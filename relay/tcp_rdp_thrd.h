#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/net/tcp_stream.h"
#include "relay/relay_context.h"
#include "relay/relay_settings.h"

namespace kavu::relay {

// One accepted connection whose whole ClientHello has arrived, run on a thread of its own: a
// new certificate and key for it, the server side of the TLS handshake, then a plain
// connection to the RDP port and the copy loop until either side ends. Nothing of it outlives
// it.
class TTCPRDPThrd {
 public:
  // The handshake must end within context.handshake_timeout of `accepted_at`; `key_rank` is
  // the connection's turn for a key (HandshakeGate::HelloArrived).
  TTCPRDPThrd(platform::TcpStream accepted, const RelayContext& context,
              std::chrono::steady_clock::time_point accepted_at, size_t key_rank = 0);
  ~TTCPRDPThrd();
  TTCPRDPThrd(const TTCPRDPThrd&) = delete;
  TTCPRDPThrd& operator=(const TTCPRDPThrd&) = delete;

  // The certificate and the handshake; false (after a log line) when either fails.
  bool Handshake();
  // The RDP connection and the copy loop; after a successful Handshake.
  void Execute();

 private:
  void Log(const std::string& message) const;
  bool MakeTlsSession(std::chrono::steady_clock::time_point deadline, std::string* error);
  // True once the client has gone or the service stops.
  bool Abandoned() const;
  // The connection to the RDP server, or nullopt with `error` set.
  std::optional<platform::TcpStream> ConnectRdp(const RdpTarget& target, std::string* error) const;
  void WaitForTlsData() const;

  platform::TcpStream tls_;
  const RelayContext& context_;
  std::chrono::steady_clock::time_point accepted_at_;
  size_t key_rank_;
  SSL_CTX* ssl_ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool handshake_done_ = false;
};

}  // namespace kavu::relay
